// The upload page with JavaScript: several files at once from the picker, drag and drop or the
// clipboard, each posted as its own request so that each has its own progress, result and retry.
//
// Reads from the page: the form [data-upload-form] (its action is the endpoint), the file input
// [data-file-input], the drop zone [data-drop-zone], the list [data-upload-list] inside
// [data-uploads], and the configured sizes as [data-sizes] > li with data-suffix, data-width and
// data-height, smallest first. The answer to each post is the backend's result object, or an
// array holding one failed result.
"use strict";

(() => {
  const form = document.querySelector("[data-upload-form]");
  if (!form || !window.FormData || !window.XMLHttpRequest) return;

  const input = form.querySelector("[data-file-input]");
  const zone = form.querySelector("[data-drop-zone]");
  const section = document.querySelector("[data-uploads]");
  const list = document.querySelector("[data-upload-list]");
  if (!input || !zone || !section || !list) return;

  const endpoint = new URL(form.getAttribute("action") ?? "", document.baseURI).href;
  const sizes = Array.from(document.querySelectorAll("[data-sizes] > li"), (item) => ({
    suffix: item.dataset.suffix ?? "",
    width: item.dataset.width ?? "",
    height: item.dataset.height ?? "",
  }));

  // Each upload holds a request until the backend has processed the image; a few at a time keep
  // the browser's connection limit free for the page itself.
  const parallelUploads = 3;
  const waiting = [];
  let active = 0;

  // One polite announcement per change of phase; the progress bars themselves stay quiet.
  const announcer = document.createElement("p");
  announcer.className = "visually-hidden";
  announcer.setAttribute("role", "status");
  section.before(announcer);

  enhanceForm();

  function enhanceForm() {
    input.multiple = true;
    input.required = false;
    const label = form.querySelector("[data-file-label]");
    if (label) label.textContent = "Choose images";
    form.querySelector("[data-js-hint]")?.removeAttribute("hidden");
    form.querySelector("[data-plain-submit]")?.setAttribute("hidden", "");

    input.addEventListener("change", () => {
      addFiles(input.files);
      input.value = "";
    });
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      addFiles(input.files);
      input.value = "";
    });

    // Files may be dropped anywhere on the page; the drop zone shows that they will be taken.
    let dragDepth = 0;
    document.addEventListener("dragenter", (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      dragDepth += 1;
      zone.classList.add("is-dragover");
    });
    document.addEventListener("dragleave", (event) => {
      if (!carriesFiles(event)) return;
      dragDepth = Math.max(0, dragDepth - 1);
      if (dragDepth === 0) zone.classList.remove("is-dragover");
    });
    document.addEventListener("dragover", (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "copy";
    });
    document.addEventListener("drop", (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      dragDepth = 0;
      zone.classList.remove("is-dragover");
      addFiles(event.dataTransfer.files);
    });

    document.addEventListener("paste", (event) => {
      if (isTextField(document.activeElement)) return;
      const items = Array.from(event.clipboardData?.items ?? []);
      const files = items
        .filter((item) => item.kind === "file" && item.type.startsWith("image/"))
        .map((item) => item.getAsFile())
        .filter(Boolean)
        .map(namePastedFile);
      if (files.length === 0) return;
      event.preventDefault();
      addFiles(files);
    });

    window.addEventListener("beforeunload", (event) => {
      if (active === 0 && waiting.length === 0) return;
      event.preventDefault();
      event.returnValue = "";
    });
  }

  function carriesFiles(event) {
    return Array.from(event.dataTransfer?.types ?? []).includes("Files");
  }

  const nonTextInputs = new Set(["button", "checkbox", "color", "file", "hidden", "image", "radio", "range", "reset", "submit"]);

  function isTextField(element) {
    if (!element) return false;
    if (element.isContentEditable) return true;
    if (element instanceof HTMLTextAreaElement) return true;
    return element instanceof HTMLInputElement && !nonTextInputs.has(element.type);
  }

  // Clipboard images arrive as "image.png" or nameless; give each a name worth keeping.
  function namePastedFile(file) {
    const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, "").replace("T", "-");
    const subtype = (file.type.split("/")[1] ?? "png").replace(/[^a-z0-9]+.*$/i, "") || "png";
    const extension = subtype === "jpeg" ? "jpg" : subtype;
    return new File([file], `pasted-${stamp}.${extension}`, { type: file.type, lastModified: Date.now() });
  }

  function addFiles(files) {
    const chosen = Array.from(files ?? []);
    if (chosen.length === 0) return;
    section.hidden = false;
    for (const file of chosen) {
      const upload = createUpload(file);
      list.prepend(upload.item);
      enqueue(upload);
    }
    announce(chosen.length === 1 ? `${chosen[0].name}: queued.` : `${chosen.length} files queued.`);
  }

  function enqueue(upload) {
    upload.setPhase("waiting");
    waiting.push(upload);
    pump();
  }

  function pump() {
    while (active < parallelUploads && waiting.length > 0) {
      active += 1;
      send(waiting.shift()).finally(() => {
        active -= 1;
        pump();
      });
    }
  }

  function send(upload) {
    return new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open("POST", endpoint);
      request.setRequestHeader("Accept", "application/json");
      request.upload.addEventListener("progress", (event) => {
        if (event.lengthComputable) upload.setProgress(event.loaded / event.total);
      });
      // The body is out: the server now stores the file and waits for the processed images.
      request.upload.addEventListener("load", () => upload.setPhase("processing"));
      request.addEventListener("load", () => {
        if (request.status !== 200) {
          const status = `${request.status}${request.statusText ? ` ${request.statusText}` : ""}`;
          upload.fail([`The server answered ${status}.`, excerpt(request.responseText)]);
        } else {
          const result = readResult(request.responseText);
          if (result.success) upload.finish(result.id);
          else upload.fail(result.errors);
        }
        resolve();
      });
      request.addEventListener("error", () => {
        upload.fail(["The connection ended before the server answered. The server may have failed to store the file."]);
        resolve();
      });
      request.addEventListener("abort", () => {
        upload.fail(["The upload was cancelled."]);
        resolve();
      });

      const body = new FormData();
      body.append("file", upload.file, upload.file.name);
      upload.setPhase("uploading");
      request.send(body);
    });
  }

  // The answer is the backend's result object, or an array holding one failed result.
  function readResult(text) {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return { success: false, errors: ["The server's answer was not understood.", excerpt(text)] };
    }
    const result = Array.isArray(answer) ? answer[0] : answer;
    if (!result || typeof result !== "object") {
      return { success: false, errors: ["The server's answer was not understood.", excerpt(text)] };
    }
    const errors = Array.isArray(result.errors) ? result.errors.map(String).filter((e) => e !== "") : [];
    if (result.success === true && typeof result.id === "string" && result.id !== "") {
      return { success: true, id: result.id, errors };
    }
    return { success: false, errors: errors.length > 0 ? errors : ["Processing failed without a reason."] };
  }

  // What some of the backend's terse messages mean to someone uploading a file.
  const explanations = new Map([
    ["EOF", "The file is empty."],
    ["http: no such file", "No file arrived with the upload."],
    ["multipart: message too large", "The upload is too large."],
    ["request Content-Type isn't multipart/form-data", "The upload was not sent as a form."],
  ]);

  function createUpload(file) {
    const item = element("li", "upload-item");
    item.tabIndex = -1;
    const preview = document.createElement("img");
    preview.className = "upload-preview";
    preview.alt = `Preview of ${file.name || "the pasted image"}`;
    const noPreview = element("span", "upload-preview placeholder", "No preview");
    noPreview.hidden = true;
    // A file the browser cannot show (or a processed size that is missing) gets a plain box.
    preview.addEventListener("error", () => {
      preview.hidden = true;
      noPreview.hidden = false;
    });
    preview.addEventListener("load", () => {
      preview.hidden = false;
      noPreview.hidden = true;
    });
    let previewUrl = "";
    if (file.type.startsWith("image/")) {
      previewUrl = URL.createObjectURL(file);
      preview.src = previewUrl;
    } else {
      preview.hidden = true;
      noPreview.hidden = false;
    }

    const body = element("div", "upload-body");
    const name = element("p", "upload-name", file.name || "Unnamed file");
    const status = element("p", "upload-status");
    const progress = document.createElement("progress");
    progress.max = 1;
    progress.value = 0;
    progress.setAttribute("aria-label", `Upload of ${file.name || "the file"}`);
    const details = element("div", "upload-details");
    const actions = element("div", "actions");
    const retry = element("button", "button secondary small", "Retry");
    retry.type = "button";
    retry.hidden = true;
    retry.setAttribute("aria-label", `Retry ${file.name || "the upload"}`);
    actions.append(retry);
    body.append(name, status, progress, details, actions);
    item.append(preview, noPreview, body);

    const upload = { file, item, setPhase, setProgress, finish, fail };
    retry.addEventListener("click", () => {
      retry.hidden = true;
      details.replaceChildren();
      enqueue(upload);
      item.focus(); // the button is gone; keep the place in the list
    });
    return upload;

    function setPhase(phase) {
      item.classList.remove("is-done", "is-failed");
      item.classList.toggle("is-busy", phase !== "waiting");
      progress.hidden = false;
      switch (phase) {
        case "waiting":
          status.textContent = "Waiting…";
          progress.value = 0;
          break;
        case "uploading":
          status.textContent = `Uploading ${formatBytes(file.size)}…`;
          progress.value = 0;
          break;
        case "processing":
          status.textContent = "Processing…";
          progress.removeAttribute("value"); // indeterminate until the result arrives
          announce(`${file.name}: uploaded, processing.`);
          break;
      }
    }

    function setProgress(fraction) {
      progress.value = fraction;
      status.textContent = `Uploading ${formatBytes(file.size)}… ${Math.floor(fraction * 100)} %`;
    }

    function finish(id) {
      item.classList.remove("is-busy");
      item.classList.add("is-done");
      progress.hidden = true;
      status.textContent = "Done.";
      const pageLink = element("a", "", "Open the image page");
      pageLink.href = `/i/${encodeURIComponent(id)}`;
      const linkLine = element("p", "");
      linkLine.append(pageLink);
      details.replaceChildren(linkLine);
      if (sizes.length > 0) {
        // The processed file replaces the local preview: what was stored, not what was sent.
        preview.src = imageUrl(id, sizes[0]);
        preview.alt = `${file.name || "Uploaded image"}, processed`;
        releasePreview();
        const links = element("ul", "upload-sizes");
        for (const size of sizes) {
          const entry = element("li", "");
          const link = element("a", "", `${size.width} × ${size.height}`);
          link.href = imageUrl(id, size);
          entry.append(link);
          links.append(entry);
        }
        details.append(links);
      }
      announce(`${file.name}: done.`);
    }

    function fail(messages) {
      item.classList.remove("is-busy");
      item.classList.add("is-failed");
      progress.hidden = true;
      status.textContent = "Failed.";
      const reasons = element("ul", "upload-errors");
      for (const message of messages) {
        if (!message) continue;
        const reason = element("li", "", explanations.get(message) ?? message);
        if (explanations.has(message)) {
          reason.append(" ");
          reason.append(element("code", "", `(${message})`));
        }
        reasons.append(reason);
      }
      details.replaceChildren(reasons);
      retry.hidden = false;
      announce(`${file.name}: failed. ${messages[0] ?? ""}`);
    }

    function releasePreview() {
      if (previewUrl) URL.revokeObjectURL(previewUrl);
      previewUrl = "";
    }
  }

  function imageUrl(id, size) {
    return `/${encodeURIComponent(id)}${encodeURIComponent(size.suffix)}`;
  }

  // A reply body worth showing: short, on one line.
  function excerpt(text) {
    const line = String(text ?? "").replace(/\s+/g, " ").trim();
    return line.length > 200 ? `${line.slice(0, 200)}…` : line;
  }

  function announce(text) {
    announcer.textContent = text;
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function formatBytes(bytes) {
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
    return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  }
})();
