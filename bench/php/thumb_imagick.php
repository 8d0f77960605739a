<?php
// The thumbnail of an uploaded JPEG with Imagick: decoded whole, scaled with the box
// filter, written at quality 90 without metadata.
require __DIR__ . '/thumb_common.php';

try {
    $image = new Imagick(uploaded_file());
} catch (ImagickException $e) {
    fail_json(422, $e->getMessage());
}
$width = $image->getImageWidth();
$height = $image->getImageHeight();
[$thumbWidth, $thumbHeight] = fit_in_box($width, $height);
$image->resizeImage($thumbWidth, $thumbHeight, Imagick::FILTER_BOX, 1);
$image->stripImage();
$image->setImageFormat('jpeg');
$image->setImageCompressionQuality(90);
[$folder, $name] = thumbnail_path();
save_durably($folder, $name, function ($path) use ($image) { $image->writeImage('jpeg:' . $path); });
answer_json($width, $height, 'JPG', $folder, $name);
