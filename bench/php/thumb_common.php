<?php
// What both peer pages share: the upload's checks, the size that fits 160 x 120 without
// enlarging (as Quillet's default site computes it), the unique name, the durable save
// (written, synced, renamed, as Quillet saves) and the JSON answer.
const BOX_WIDTH = 160;
const BOX_HEIGHT = 120;

function fail_json(int $status, string $error): void
{
    http_response_code($status);
    header('Content-Type: application/json');
    echo json_encode(['ok' => false, 'error' => $error]);
    exit;
}

function uploaded_file(): string
{
    $file = $_FILES['photo'] ?? null;
    if ($file === null || $file['error'] !== UPLOAD_ERR_OK) fail_json(400, 'Choose a picture to upload.');
    return $file['tmp_name'];
}

function fit_in_box(int $width, int $height): array
{
    $scale = min(1, BOX_WIDTH / $width, BOX_HEIGHT / $height);
    return [max(1, min(BOX_WIDTH, (int) round($width * $scale))), max(1, min(BOX_HEIGHT, (int) round($height * $scale)))];
}

// The folder of the hour and a name no other upload takes.
function thumbnail_path(): array
{
    $folder = __DIR__ . '/uploads/' . gmdate('Y/m/d/H');
    if (!is_dir($folder)) @mkdir($folder, 0755, true);
    $name = sprintf('%d-%s_%s.jpg', (int) (microtime(true) * 1000), bin2hex(random_bytes(8)), 'peer');
    return [$folder, $name];
}

// Writes through write(bytes), then syncs and renames into place.
function save_durably(string $folder, string $name, callable $write): void
{
    $temporary = $folder . '/.' . $name . '.' . bin2hex(random_bytes(3));
    $write($temporary);
    $handle = fopen($temporary, 'r+');
    fsync($handle);
    fclose($handle);
    rename($temporary, $folder . '/' . $name);
}

function answer_json(int $width, int $height, string $format, string $folder, string $name): void
{
    header('Content-Type: application/json');
    echo json_encode(['ok' => true, 'width' => $width, 'height' => $height, 'format' => $format,
                      'thumbnail' => 'uploads/' . substr($folder, strlen(__DIR__ . '/uploads/')) . '/' . $name]);
}
