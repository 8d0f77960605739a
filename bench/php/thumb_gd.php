<?php
// The thumbnail of an uploaded JPEG with GD: decoded whole, resampled, written at quality 90.
require __DIR__ . '/thumb_common.php';

$source = @imagecreatefromjpeg(uploaded_file());
if ($source === false) fail_json(422, 'Not a JPEG picture.');
$width = imagesx($source);
$height = imagesy($source);
[$thumbWidth, $thumbHeight] = fit_in_box($width, $height);
$thumbnail = imagecreatetruecolor($thumbWidth, $thumbHeight);
imagecopyresampled($thumbnail, $source, 0, 0, 0, 0, $thumbWidth, $thumbHeight, $width, $height);
[$folder, $name] = thumbnail_path();
save_durably($folder, $name, function ($path) use ($thumbnail) { imagejpeg($thumbnail, $path, 90); });
answer_json($width, $height, 'JPG', $folder, $name);
