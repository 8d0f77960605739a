<%@ Language="JScript" %><%
// The upload form; on POST the road of one upload: load the picture, scale it to fit
// 160 x 120 keeping its proportions (a smaller one keeps its size), save the JPEG thumbnail
// under a unique name in the upload folder of its hour. Below, the gallery of earlier
// uploads, newest first, a page at a time. With ?format=json (or Accept: application/json)
// the same as JSON, for fetch() and curl clients.
var kBoxWidth = 160, kBoxHeight = 120, kGallerySize = 24;
var kUploadFolder = "uploads";
// New thumbnails go into a folder per hour, hourly/YYYY/MM/DD/HH (UTC), so that the gallery
// reads a few small folders, newest first, and never the whole collection; thumbnails that
// earlier versions saved flat in uploads/ come after them.
var kHourlyFolder = kUploadFolder + "/hourly";
var shown = null, problem = null, problemStatus = 400;
var asJson = Request.QueryString("format") == "json" ||
             /^application\/json/i.test(Request.ServerVariables("HTTP_ACCEPT"));

function fitInBox(width, height) {
    var scale = Math.min(1, kBoxWidth / width, kBoxHeight / height);
    return {
        width: Math.max(1, Math.min(kBoxWidth, Math.round(width * scale))),
        height: Math.max(1, Math.min(kBoxHeight, Math.round(height * scale)))
    };
}

// Text cut to at most max UTF-16 units, never between the two halves of a character
// outside the basic plane (a lone half cannot be encoded).
function cutText(text, max) {
    if (text.length <= max) return text;
    var end = max, unit = text.charCodeAt(end - 1);
    if (unit >= 0xD800 && unit <= 0xDBFF) end--;
    return text.substr(0, end);
}

// A saved thumbnail's name carries what the gallery shows: when, the original's size and
// format, and the title (percent-encoded, with '=' for '%', so any title is a safe name).
function encodeTitle(title) {
    var encoded = "";
    for (var text = cutText(title, 80); ; text = cutText(text, text.length - 1)) {
        encoded = encodeURIComponent(text).replace(/[!'()*~_.]/g, function (c) {
            return "%" + c.charCodeAt(0).toString(16).toUpperCase();
        }).replace(/%/g, "=");
        if (encoded.length <= 150) return encoded;
    }
}

function twoDigits(n) { return (n < 10 ? "0" : "") + n; }

// The folder of the hour a time (ms) falls in, below the upload folder.
function hourFolder(when) {
    var d = new Date(when);
    return kHourlyFolder + "/" + d.getUTCFullYear() + "/" + twoDigits(d.getUTCMonth() + 1) + "/" +
           twoDigits(d.getUTCDate()) + "/" + twoDigits(d.getUTCHours());
}

// The time, the server's instance (several may save into one folder) and 64 random bits
// make the name unique.
function thumbnailName(when, width, height, format, title) {
    var instance = String(Request.ServerVariables("INSTANCE_ID")).replace(/[^A-Za-z0-9-]/g, "").substr(0, 32);
    var unique = when + "-" + (instance ? instance + "-" : "") +
                 Math.floor(Math.random() * 0x100000000).toString(16) +
                 Math.floor(Math.random() * 0x100000000).toString(16);
    return unique + "_" + width + "x" + height + "_" + format + "_" + encodeTitle(title) + ".jpg";
}

function readName(folder, name) {
    var m = /^(\d+)-[A-Za-z0-9-]+_(\d+)x(\d+)_([A-Z0-9]*)_([A-Za-z0-9=-]*)\.jpg$/.exec(name);
    if (!m) return null;
    var title = "";
    try { title = decodeURIComponent(m[5].replace(/=/g, "%")); } catch (e) { title = ""; }
    return { path: folder + "/" + name, when: new Date(Number(m[1])), width: Number(m[2]), height: Number(m[3]),
             format: m[4], title: title };
}

// The URL of a saved file below the site, each part encoded.
function fileUrl(path) {
    var parts = path.split("/");
    for (var i = 0; i < parts.length; i++) parts[i] = Server.URLEncode(parts[i]);
    return parts.join("/");
}

// The gallery's files from skip on, count of them, newest first: the hour folders from the
// newest, then the flat upload folder of earlier versions. A folder is read only while the
// gallery is not full; one that lies wholly before the page only to count its files.
function galleryFiles(skip, count) {
    var found = [];
    function take(folder) {
        var files = Server.ListFiles(folder, count - found.length, skip);
        skip = Math.max(0, skip - files.Total);
        for (var i = 0; i < files.length; i++) found.push({ folder: folder, name: files[i].Name });
    }
    function walk(folder, depth) {
        if (depth == 4) return take(folder);
        var names = Server.ListFolders(folder);
        for (var i = 0; i < names.length && found.length < count; i++)
            if (/^\d+$/.test(names[i])) walk(folder + "/" + names[i], depth + 1);
    }
    walk(kHourlyFolder, 0);
    if (found.length < count) take(kUploadFolder);
    return found;
}

// The page's answer in JSON: the status, and the object.
function answerJson(status, value) {
    Response.Status = status;
    Response.ContentType = "application/json";
    Response.AddHeader("Cache-Control", "no-store");
    Response.Write(JSON.stringify(value));
    Response.End();
}

// The page runs no script and loads only its own style sheet and pictures.
Response.AddHeader("Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'self'; " +
                   "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
Response.AddHeader("X-Frame-Options", "DENY");

if (Request.ServerVariables("REQUEST_METHOD") == "POST") {
    var upload = Server.CreateObject("Lumexa.Quillet");
    var title = upload.Request("title");
    var fileName = upload.FileName("photo");
    var format = upload.ExtName("photo").replace(/^\./, "").toUpperCase().replace(/[^A-Z0-9]/g, "");
    try {
        if (!upload.LoadImage("photo")) {
            problem = "Choose a picture to upload.";
        } else {
            var width = upload.Width, height = upload.Height;
            var box = fitInBox(width, height);
            if (width <= 0 || height <= 0 || !upload.SetSize(box.width, box.height)) {
                problem = "The picture " + fileName + " could not be scaled.";
                problemStatus = 422;
            } else {
                var when = Date.now(), folder = hourFolder(when);
                upload.FilePath = Server.MapPath(folder);
                var saved = thumbnailName(when, width, height, format, title);
                problemStatus = 500;
                if (upload.FilePath == "") problem = "The upload folder could not be created.";
                else if (!upload.SaveImage(saved)) problem = "The thumbnail could not be saved.";
                else shown = { path: folder + "/" + saved, title: title, fileName: fileName, width: width,
                               height: height, format: format, thumbWidth: box.width, thumbHeight: box.height };
            }
        }
    } catch (e) {
        problem = (asJson ? "" : "The picture " + (fileName || "") + " was refused: ") + (e.description || e.message);
        problemStatus = 422;
    }
    if (asJson) {
        if (problem) answerJson(problemStatus, { ok: false, error: problem });
        answerJson(200, { ok: true, width: shown.width, height: shown.height, format: shown.format,
                          thumbnail: shown.path, thumbnailWidth: shown.thumbWidth, thumbnailHeight: shown.thumbHeight,
                          title: shown.title });
    }
}

// ?page=N (from 1) shows the gallery's Nth page.
var pageNumber = Math.max(1, Math.min(1000, Math.floor(Number(Request.QueryString("page")) || 1)));
var files = galleryFiles((pageNumber - 1) * kGallerySize, kGallerySize + 1);
var hasOlder = files.length > kGallerySize, gallery = [];
for (var f = 0; f < files.length && f < kGallerySize; f++) {
    var entry = readName(files[f].folder, files[f].name);
    if (entry) gallery.push(entry);
}
if (asJson) {
    var listed = [];
    for (var j = 0; j < gallery.length; j++)
        listed.push({ thumbnail: gallery[j].path, title: gallery[j].title, width: gallery[j].width,
                      height: gallery[j].height, format: gallery[j].format, saved: gallery[j].when.getTime() });
    answerJson(200, { ok: true, page: pageNumber, gallery: listed, older: hasOlder });
}
%><!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillet: picture upload</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<header>
  <h1>Quillet</h1>
  <p>Upload a picture: it is read on the server and made into a JPEG thumbnail of at most
     <%= kBoxWidth %> &times; <%= kBoxHeight %> pixels.</p>
</header>
<main>
  <section class="card">
    <h2>New upload</h2>
    <form method="post" action="<%= Server.HTMLEncode(Request.ServerVariables("SCRIPT_NAME")) %>" enctype="multipart/form-data">
      <label for="title">Title</label>
      <input id="title" name="title" type="text" maxlength="80" placeholder="A name for the picture">
      <label for="photo">Picture</label>
      <input id="photo" name="photo" type="file" required
             accept="image/*,.png,.apng,.webp,.heic,.heif,.avif,.tga,.tif,.tiff,.pcx,.pcd,.pbm,.pgm,.ppm,.cut,.rla,.rpf,.psd,.sgi,.rgb,.bw,.cel,.pic">
      <p class="hint">JPEG, PNG, WebP, HEIC, AVIF, GIF, BMP, TIFF, Targa, PCX, Photoshop, SGI, PPM and more.</p>
      <button type="submit">Upload</button>
    </form>
  </section>
<% if (problem) { %>
  <section class="card problem" role="alert" id="problem">
    <h2>Not uploaded</h2>
    <p><%= Server.HTMLEncode(problem) %></p>
  </section>
<% } %>
<% if (shown) { %>
  <section class="card result" id="result">
    <h2>Uploaded</h2>
    <figure>
      <img id="thumbnail" src="<%= fileUrl(shown.path) %>"
           width="<%= shown.thumbWidth %>" height="<%= shown.thumbHeight %>" alt="<%= Server.HTMLEncode(shown.title) %>">
      <figcaption>
        <strong><%= Server.HTMLEncode(shown.title || "(untitled)") %></strong>
        <span><%= Server.HTMLEncode(shown.fileName) %></span>
        <span>original <%= shown.width %> &times; <%= shown.height %>, <%= shown.format %></span>
        <span>thumbnail <%= shown.thumbWidth %> &times; <%= shown.thumbHeight %>, JPEG</span>
      </figcaption>
    </figure>
  </section>
<% } %>
  <section class="card">
    <h2>Gallery</h2>
<% if (gallery.length == 0) { %>
    <p class="hint"><%= pageNumber == 1 ? "Nothing uploaded yet." : "No older uploads." %></p>
<% } else { %>
    <ul class="gallery">
<%   for (var g = 0; g < gallery.length; g++) { var item = gallery[g]; %>
      <li>
        <img src="<%= fileUrl(item.path) %>" alt="<%= Server.HTMLEncode(item.title) %>" loading="lazy">
        <strong><%= Server.HTMLEncode(item.title || "(untitled)") %></strong>
        <span><%= item.width %> &times; <%= item.height %> <%= item.format %></span>
      </li>
<%   } %>
    </ul>
<% } %>
<% if (pageNumber > 1 || hasOlder) { %>
    <nav class="pages">
<%   if (pageNumber > 1) { %><a href="?page=<%= pageNumber - 1 %>" rel="prev">Newer</a><% } %>
<%   if (hasOlder) { %><a href="?page=<%= pageNumber + 1 %>" rel="next">Older</a><% } %>
    </nav>
<% } %>
  </section>
</main>
<footer><p>Served by <code>quillet serve</code>.</p></footer>
</body>
</html>
