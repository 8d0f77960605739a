// In a real browser: headless Chromium opens the default site served by `quillet serve`,
// picks a picture in the form, submits it and sees the thumbnail; then a PNG whose left
// half is transparent, whose thumbnail must show white there (not black); screenshots of
// the page (desktop and phone widths) are kept as test artefacts.
//
//   node upload_test.mjs QUILLET_BINARY COMPONENT_LIBRARY SITE_DIR ARTEFACT_DIR
//
// Exit status: 0 passed, 1 failed, 77 skipped (what is missing is said on stdout).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const SKIP = 77;
const [quillet, library, site, artefacts] = process.argv.slice(2);
const chromiumPath = process.env.QUILLET_CHROMIUM || '/usr/bin/chromium';

class Skipped extends Error {}
function skip(why) {
  throw new Skipped(why);
}

// A 24-bit Windows bitmap with a colour ramp, written here so the test needs no file.
function bitmap(width, height) {
  const stride = Math.ceil((width * 3) / 4) * 4;
  const size = 54 + stride * height;
  const b = Buffer.alloc(size);
  b.write('BM', 0, 'latin1');
  b.writeUInt32LE(size, 2);
  b.writeUInt32LE(54, 10);
  b.writeUInt32LE(40, 14);
  b.writeInt32LE(width, 18);
  b.writeInt32LE(height, 22);
  b.writeUInt16LE(1, 26);
  b.writeUInt16LE(24, 28);
  b.writeUInt32LE(stride * height, 34);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const at = 54 + y * stride + x * 3;
      b[at] = 160;
      b[at + 1] = Math.floor((y * 255) / (height - 1));
      b[at + 2] = Math.floor((x * 255) / (width - 1));
    }
  return b;
}

// A phone photograph as phones store one taken upright: 300 x 100 pixels sideways, with
// EXIF orientation 6; upright it is 100 x 300, green at its top left and blue at its top
// right. Written by Pillow.
function sidewaysPhoto(file) {
  const script = [
    'import sys',
    'from PIL import Image',
    'im = Image.new("RGB", (300, 100))',
    'im.putdata([(x * 255 // 299, y * 255 // 99, 128) for y in range(100) for x in range(300)])',
    'exif = Image.Exif(); exif[0x0112] = 6',
    'im.save(sys.argv[1], "JPEG", quality=95, exif=exif.tobytes())',
  ].join('\n');
  const made = spawnSync('/usr/bin/python3', ['-c', script, file], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error('Pillow could not write the phone photo: ' + made.stderr);
}

// Posts the form with a title and a file; what names the upload in a failure.
async function submitUpload(page, title, file, what) {
  await page.fill('#title', title);
  await page.setInputFiles('#photo', file);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
  const problem = await page.locator('#problem').textContent().catch(() => null);
  if (problem) throw new Error(`${what} was refused: ` + problem.replace(/\s+/g, ' ').trim());
}

// The shown thumbnail's natural size and the colours (red, green, blue) at the points
// given, a negative coordinate counting from the right or the bottom.
async function thumbnailPixels(page, points) {
  const thumbnail = page.locator('#thumbnail');
  await thumbnail.waitFor({ state: 'visible', timeout: 10000 });
  return thumbnail.evaluate(async (img, points) => {
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const at = ([x, y]) => Array.from(context.getImageData(x < 0 ? img.naturalWidth + x : x, y < 0 ? img.naturalHeight + y : y, 1, 1).data.slice(0, 3));
    return { complete: img.complete, width: img.naturalWidth, height: img.naturalHeight, colours: points.map(at) };
  }, points);
}

// The phone photo uploaded through the form shows upright: its thumbnail is 40 x 120 with
// the photo's top at the top.
async function checkUprightPhoto(page, url, work, artefacts) {
  const photo = path.join(work, 'phone.jpg');
  sidewaysPhoto(photo);
  await page.goto(url, { waitUntil: 'load' });
  await submitUpload(page, 'Taken upright', photo, 'the phone photo');
  const seen = await thumbnailPixels(page, [[3, 3], [-4, 3]]);
  const [left, right] = seen.colours;
  if (seen.width !== 40 || seen.height !== 120)
    throw new Error(`the phone photo's thumbnail is ${seen.width} x ${seen.height}, not upright 40 x 120`);
  if (!(left[1] > 200 && right[1] < 60 && right[2] > 90))
    throw new Error(`the phone photo's thumbnail is not the right way up: top left ${left}, top right ${right}`);
  const result = await page.locator('#result').textContent();
  if (!result.includes('original 100 × 300, JPG')) throw new Error(`the result does not give the upright size: ${result}`);
  await page.screenshot({ path: path.join(artefacts, 'upload-upright.png'), fullPage: true });
}

// CRC-32 of PNG chunks (the polynomial 0xEDB88320, bit by bit).
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
  }
  return (crc ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGBA PNG: the left half fully transparent (black under it), the right half opaque blue.
function halfClearPng(width, height) {
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++)
    for (let x = width / 2; x < width; x++) {
      const at = y * (width * 4 + 1) + 1 + x * 4;
      rows[at + 2] = 200;
      rows[at + 3] = 255;
    }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', ihdr),
                        pngChunk('IDAT', zlib.deflateSync(rows)), pngChunk('IEND', Buffer.alloc(0))]);
}

async function startServer(root, env) {
  const log = [];
  const server = spawn(quillet, ['serve', '--root', root, '--port', '0', '--threads', '2'], {
    env, stdio: ['ignore', 'ignore', 'pipe'],
  });
  server.stderr.setEncoding('utf8');
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the server did not start: ' + log.join(''))), 20000);
    server.stderr.on('data', (text) => {
      log.push(text);
      const m = /on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(log.join(''));
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    server.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the server exited (${code}): ${log.join('')}`)); });
  });
  return { server, url, log };
}

async function main() {
  if (!fs.existsSync(chromiumPath)) skip(`no browser at ${chromiumPath} (install the chromium package)`);
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    skip('playwright-core is not installed (make test runs npm ci in tests/browser)');
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillet-browser-'));
  const root = path.join(work, 'site');
  fs.cpSync(site, root, { recursive: true, filter: (p) => path.basename(p) !== 'uploads' });
  const env = { ...process.env, QUILLET_REGISTRY: path.join(work, 'registry'), TMPDIR: work };
  const registered = spawnSync(quillet, ['register', library], { env, encoding: 'utf8' });

  const picture = path.join(work, 'sunset.bmp');
  fs.writeFileSync(picture, bitmap(320, 240));
  const { server, url, log } = await startServer(root, env);
  const profile = path.join(work, 'profile');
  fs.mkdirSync(artefacts, { recursive: true });
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      viewport: { width: 1100, height: 900 },
    });
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(url, { waitUntil: 'load' });
    await page.screenshot({ path: path.join(artefacts, 'form.png'), fullPage: true });
    if (registered.status !== 0) throw new Error(`quillet register failed: ${registered.stderr.trim()}`);
    await submitUpload(page, 'Sunset in the browser', picture, 'the upload');
    const seen = await thumbnailPixels(page, []);
    if (!seen.complete || seen.width !== 160 || seen.height !== 120)
      throw new Error(`the thumbnail shows as ${seen.width} x ${seen.height}, not 160 x 120`);
    const result = await page.locator('#result').textContent();
    for (const want of ['Sunset in the browser', 'sunset.bmp', 'original 320 × 240, BMP'])
      if (!result.includes(want)) throw new Error(`the result does not say "${want}": ${result}`);
    const inGallery = await page.locator('.gallery li', { hasText: 'Sunset in the browser' }).count();
    if (inGallery !== 1) throw new Error('the upload is not in the gallery');

    await page.screenshot({ path: path.join(artefacts, 'upload-desktop.png'), fullPage: true });

    // A PNG with transparency: its thumbnail is white where the picture is clear.
    const clear = path.join(work, 'half-clear.png');
    fs.writeFileSync(clear, halfClearPng(200, 100));
    await submitUpload(page, 'Half clear', clear, 'the PNG');
    const pixels = await thumbnailPixels(page, [[20, 40], [140, 40]]);
    const [clearPart, bluePart] = pixels.colours;
    if (pixels.width !== 160 || pixels.height !== 80)
      throw new Error(`the PNG's thumbnail is ${pixels.width} x ${pixels.height}, not 160 x 80`);
    if (clearPart.some((v) => v < 245))
      throw new Error(`the clear half of the PNG's thumbnail is ${clearPart}, not white`);
    if (bluePart[2] < 180 || bluePart[0] > 40)
      throw new Error(`the opaque half of the PNG's thumbnail is ${bluePart}, not blue`);
    const pngResult = await page.locator('#result').textContent();
    if (!pngResult.includes('original 200 × 100, PNG')) throw new Error(`the result does not say PNG: ${pngResult}`);
    await page.screenshot({ path: path.join(artefacts, 'upload-png.png'), fullPage: true });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: path.join(artefacts, 'upload-phone.png'), fullPage: true });

    await checkUprightPhoto(page, url, work, artefacts);
    console.log(`screenshots in ${artefacts}`);
    console.log('3 passed, 0 failed');
  } finally {
    if (context) await context.close();
    server.kill('SIGTERM');
    await new Promise((resolve) => server.on('exit', resolve));
    fs.rmSync(work, { recursive: true, force: true });
    if (process.exitCode) console.log(log.join(''));
  }
}

main().catch((error) => {
  if (error instanceof Skipped) {
    console.log(`SKIPPED: ${error.message}`);
    process.exit(SKIP);
  }
  console.log('FAILED: ' + (error && error.stack ? error.stack : error));
  process.exit(1);
});
