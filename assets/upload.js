// The upload page with JavaScript: several files at once from the picker, drag and drop or the
// clipboard, each posted as its own request so that each has its own progress and result.
//
// What a card offers after a failure follows from where the file got to. A refused file (the
// backend answered, success false) is stored with its row, so sending it again would only store
// a second copy: the card offers Delete, through the image page's own delete action. Retry is
// offered only where another attempt can help: the connection failed or the server had a fault.
// An upload that waits long for the backend can be cancelled; its file stays stored, unprocessed.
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
          upload.fail([`The server answered ${status}.`, excerpt(request.responseText)], retryableStatus(request.status));
        } else {
          const result = readResult(request.responseText);
          if (result.success) upload.finish(result.id);
          else if (result.id) upload.refuse(result.id, result.errors);
          else upload.fail(result.errors, !result.errors.some((message) => aboutTheRequest.has(message)));
        }
        resolve();
      });
      request.addEventListener("error", () => {
        upload.fail(["The connection ended before the server answered. The server may have failed to store the file."], true);
        resolve();
      });
      request.addEventListener("abort", () => {
        if (upload.cancelled) upload.stopWaiting();
        else upload.fail(["The connection was cut off before the server answered."], true);
        resolve();
      });

      const body = new FormData();
      body.append("file", upload.file, upload.file.name);
      upload.setPhase("uploading");
      upload.sent(request);
      request.send(body);
    });
  }

  // Another attempt can help after a fault of the server or of what lies between, not after an
  // answer about the request itself.
  function retryableStatus(status) {
    return status === 0 || status === 408 || status === 429 || status >= 500;
  }

  // The answer is the backend's result object, or an array holding one failed result. A failed
  // result with an id is the backend's refusal of a stored file; the error reply has none.
  function readResult(text) {
    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      return { success: false, id: "", errors: ["The server's answer was not understood.", excerpt(text)] };
    }
    const result = Array.isArray(answer) ? answer[0] : answer;
    if (!result || typeof result !== "object") {
      return { success: false, id: "", errors: ["The server's answer was not understood.", excerpt(text)] };
    }
    const errors = Array.isArray(result.errors) ? result.errors.map(String).filter((e) => e !== "") : [];
    const id = typeof result.id === "string" ? result.id : "";
    if (result.success === true && id !== "") return { success: true, id, errors };
    return { success: false, id, errors: errors.length > 0 ? errors : ["Processing failed without a reason."] };
  }

  // What some of the backend's terse messages mean to someone uploading a file.
  const explanations = new Map([
    ["EOF", "The file is empty."],
    ["http: no such file", "No file arrived with the upload."],
    ["multipart: message too large", "The upload is too large."],
    ["request Content-Type isn't multipart/form-data", "The upload was not sent as a form."],
  ]);
  // Error replies about the request itself: sending the same file again gets the same answer.
  const aboutTheRequest = new Set([...explanations.keys(), "no multipart boundary param in Content-Type"]);

  // After this long waiting for the backend, the card says so and offers to stop waiting.
  const slowAfterSeconds = 10;
  // Images that a card on this page already stands for, so that finding a cancelled upload in
  // the list does not pick one of them.
  const claimedIds = new Set();

  function createUpload(file) {
    const label = file.name || "the file";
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
    const state = element("div", "upload-state");
    const status = element("p", "upload-status");
    // Counts the seconds while the card waits for the backend. A timer is not announced: the
    // one announcement of a long wait goes through the page's status line.
    const elapsed = element("p", "upload-elapsed");
    elapsed.setAttribute("role", "timer");
    elapsed.setAttribute("aria-live", "off");
    elapsed.hidden = true;
    state.append(status, elapsed);
    const progress = document.createElement("progress");
    progress.max = 1;
    progress.value = 0;
    progress.setAttribute("aria-label", `Upload of ${label}`);

    const slow = element("div", "upload-slow");
    slow.hidden = true;
    const slowText = element("p", "", "Still processing: the processing service may be busy or down.");
    const cancel = button("Cancel", `Cancel the upload of ${label}`, "secondary");
    cancel.hidden = true;
    slow.append(slowText, cancel);

    const details = element("div", "upload-details");
    const actions = element("div", "actions");
    const retry = button("Retry", `Retry ${file.name || "the upload"}`, "secondary");
    const remove = button("Delete", `Delete ${label}`, "secondary");
    retry.hidden = true;
    remove.hidden = true;
    const confirm = element("div", "upload-confirm");
    confirm.hidden = true;
    confirm.setAttribute("role", "group");
    confirm.setAttribute("aria-label", `Delete ${label}?`);
    const question = element("p", "", "Delete the stored file and its image page for good? This cannot be undone.");
    const confirmActions = element("div", "actions");
    const confirmDelete = button("Delete permanently", `Delete ${label} permanently`, "danger");
    const keep = button("Keep", `Keep ${label}`, "secondary");
    confirmActions.append(confirmDelete, keep);
    confirm.append(question, confirmActions);
    const deleteStatus = element("p", "form-status");
    deleteStatus.hidden = true;
    actions.append(retry, remove);
    body.append(name, state, progress, slow, details, actions, confirm, deleteStatus);
    item.append(preview, noPreview, body);

    let request = null;
    let timer = 0;
    let waitingSince = null;
    let storedId = "";

    const upload = {
      file,
      item,
      cancelled: false,
      setPhase,
      setProgress,
      sent,
      stopWaiting,
      finish,
      refuse,
      fail,
    };

    retry.addEventListener("click", () => {
      hideActions();
      details.replaceChildren();
      enqueue(upload);
      item.focus(); // the button is gone; keep the place in the list
    });
    cancel.addEventListener("click", () => {
      if (!request) return;
      upload.cancelled = true;
      request.abort();
    });
    remove.addEventListener("click", () => {
      remove.hidden = true;
      confirm.hidden = false;
      deleteStatus.hidden = true;
      keep.focus(); // the safe choice has the focus; deleting takes a deliberate press
    });
    keep.addEventListener("click", () => {
      confirm.hidden = true;
      remove.hidden = false;
      remove.focus();
    });
    confirmDelete.addEventListener("click", () => deleteStored());
    return upload;

    function button(text, accessibleName, kind) {
      const node = element("button", `button ${kind} small`, text);
      node.type = "button";
      node.setAttribute("aria-label", accessibleName);
      return node;
    }

    function hideActions() {
      retry.hidden = true;
      remove.hidden = true;
      confirm.hidden = true;
      deleteStatus.hidden = true;
    }

    function setPhase(phase) {
      item.classList.remove("is-done", "is-failed", "is-pending");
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
          // The wait for the backend starts now, whatever was counted while the body went out.
          waitFor(Date.now());
          announce(`${file.name}: uploaded, processing.`);
          break;
      }
    }

    function setProgress(fraction) {
      progress.value = fraction;
      status.textContent = `Uploading ${formatBytes(file.size)}… ${Math.floor(fraction * 100)} %`;
      // The body is still going out: this is the network's time, not the backend's.
      if (fraction < 1) waitFor(null);
    }

    // Counting starts with the request: a browser that reports no progress of the body (some
    // do not, for small bodies or behind an intercepting layer) still shows the wait. The first
    // progress report stops it until the body is out.
    function sent(xhr) {
      request = xhr;
      upload.cancelled = false;
      waitFor(Date.now());
    }

    function waitFor(since) {
      waitingSince = since;
      slow.hidden = true;
      // Shown from the first whole second on, so a quick answer does not flash a counter.
      elapsed.hidden = true;
      if (since !== null && !timer) timer = window.setInterval(tick, 1000);
    }

    function tick() {
      if (waitingSince === null) return;
      const seconds = Math.max(0, Math.floor((Date.now() - waitingSince) / 1000));
      elapsed.textContent = `${formatDuration(seconds)} elapsed`;
      elapsed.hidden = seconds < 1;
      if (seconds >= slowAfterSeconds && slow.hidden) {
        slow.hidden = false;
        cancel.hidden = false;
        if (!status.textContent.startsWith("Processing")) status.textContent = "Waiting for the server…";
        announce(`${file.name}: still processing after ${slowAfterSeconds} seconds. The processing service may be busy or down.`);
      }
    }

    // Ends the wait; a cancelled one leaves the file stored but unprocessed.
    function stopWaiting() {
      window.clearInterval(timer);
      timer = 0;
      waitingSince = null;
      elapsed.hidden = true;
      const hadFocus = slow.contains(document.activeElement);
      slow.hidden = true;
      cancel.hidden = true;
      request = null;
      if (!upload.cancelled) return;
      upload.cancelled = false;
      item.classList.remove("is-busy");
      item.classList.add("is-pending");
      progress.hidden = true;
      status.textContent = "Not processed yet.";
      details.replaceChildren(
        element("p", "", "This page stopped waiting for the processing service. The stored file stays on the server and may still be processed later."),
      );
      if (hadFocus) item.focus();
      announce(`${file.name}: cancelled, not processed yet.`);
      findStored(file.name).then((id) => {
        const line = element("p", "");
        const link = element("a", "", id ? "Open the image page" : "Find it in your images");
        link.href = id ? `/i/${encodeURIComponent(id)}` : "/me/images/";
        line.append(link);
        details.append(line);
        if (id) claim(id);
      });
    }

    function finish(id) {
      stopWaiting();
      claim(id);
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

    // The backend refused the stored file: its row and source file exist, and the same file
    // would be refused again.
    function refuse(id, messages) {
      storedId = id;
      claim(id);
      showFailure(messages);
      const advice = "The file is stored, but it could not be processed. Sending it again would store another copy; delete this one instead.";
      details.append(element("p", "muted", advice));
      remove.hidden = false;
      announce(`${file.name}: failed. ${messages[0] ?? ""}`);
    }

    function fail(messages, retryable) {
      showFailure(messages);
      retry.hidden = !retryable;
      announce(`${file.name}: failed. ${messages[0] ?? ""}`);
    }

    function showFailure(messages) {
      stopWaiting();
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
      hideActions();
    }

    // The image page's delete action, posted as its form posts it. It answers with a redirect
    // to the list, whether or not a row went; a row that is already gone counts as deleted.
    async function deleteStored() {
      confirmDelete.disabled = true;
      keep.disabled = true;
      showDeleteStatus("Deleting…");
      let outcome;
      try {
        const response = await fetch(`/i/${encodeURIComponent(storedId)}`, {
          method: "POST",
          body: new URLSearchParams({ action: "delete" }),
          credentials: "same-origin",
          redirect: "manual",
        });
        if (response.type === "opaqueredirect" || response.ok || response.status === 404) outcome = "";
        else outcome = `the server answered ${response.status} ${response.statusText}`.trim();
      } catch {
        outcome = "the server could not be reached";
      } finally {
        confirmDelete.disabled = false;
        keep.disabled = false;
      }
      if (outcome) {
        showDeleteStatus(`Not deleted: ${outcome}. Please try again.`, "error");
        announce(`${file.name}: not deleted, ${outcome}.`);
        confirm.hidden = true;
        remove.hidden = false;
        remove.focus();
        return;
      }
      hideActions();
      item.classList.remove("is-failed");
      item.classList.add("is-deleted");
      status.textContent = "Deleted.";
      details.replaceChildren(element("p", "", "The stored file and its image page are gone."));
      item.focus();
      announce(`${file.name}: deleted.`);
    }

    function showDeleteStatus(text, tone) {
      deleteStatus.hidden = false;
      deleteStatus.textContent = text;
      deleteStatus.classList.toggle("is-error", tone === "error");
    }

    function releasePreview() {
      if (previewUrl) URL.revokeObjectURL(previewUrl);
      previewUrl = "";
    }
  }

  function claim(id) {
    claimedIds.add(id);
  }

  // A cancelled upload never learns its id. Its row is in the caller's list by then, newest
  // first, under the file's name (a new image has no title), and no other card has taken it.
  async function findStored(fileName) {
    try {
      const response = await fetch("/me/images/", { credentials: "same-origin", headers: { Accept: "text/html" } });
      if (!response.ok) return "";
      const page = new DOMParser().parseFromString(await response.text(), "text/html");
      for (const link of page.querySelectorAll('a[href^="/i/"]')) {
        const id = decodeURIComponent(link.getAttribute("href").slice(3));
        if (!id || claimedIds.has(id)) continue;
        const title = (link.querySelector(".card-title") ?? link).textContent.trim();
        if (title === fileName) return id;
      }
    } catch {
      // Without the list the card links to it instead.
    }
    return "";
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

  function formatDuration(seconds) {
    if (seconds < 60) return `${seconds} s`;
    return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, "0")} s`;
  }

  function formatBytes(bytes) {
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
    return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  }
})();
