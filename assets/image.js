// The image page: saving title and description in place, the embed snippets, and the note on
// the list page that names the image just deleted.
//
// Everything comes from the page: the article [data-image] carries the id, title, description
// and original name; each [data-embed-size] item holds its width and a [data-embed-link] to
// the file. Text only ever reaches the page through textContent, values or attributes.
"use strict";

(() => {
  // A delete is a plain form post that the server answers with the list, which cannot say what
  // went. The image page leaves the title in this tab's session storage, never in the URL, so
  // that no link can make the list claim a delete, and the list takes it out again at once.
  const deletedKey = "tavo.deleted";
  const deletedNoteLifetime = 120_000; // milliseconds from the click to the list

  showDeleted(document.querySelector("[data-deleted-notice]"));

  const page = document.querySelector("[data-image]");
  if (!page) return;

  const image = {
    id: page.dataset.imageId ?? "",
    title: page.dataset.title ?? "",
    description: page.dataset.description ?? "",
    originalName: page.dataset.originalName ?? "",
  };

  // Alt text of the page's own image (the same order as the template uses).
  const pageAlt = () => image.title || image.description || image.originalName || `Image ${image.id}`;
  // Alt text of an embedded copy: what a reader elsewhere needs, on one line.
  const embedAlt = () => oneLine(image.title || image.description || image.originalName || "Image");

  const embed = setUpEmbed(page.querySelector("[data-embed]"));
  setUpEditing(page.querySelector("[data-edit-form]"));
  setUpDeleting(page.querySelector("[data-delete-form]"));

  function setUpDeleting(form) {
    if (!form) return;
    form.addEventListener("submit", () => {
      const note = { id: image.id, title: image.title || image.originalName || `image ${image.id}`, at: Date.now() };
      try {
        sessionStorage.setItem(deletedKey, JSON.stringify(note));
      } catch {
        // No storage (blocked, or full): the delete goes ahead without the note.
      }
    });
  }

  // Shows the note once, and only when it is recent and the list no longer holds the image: a
  // delete that failed, a reload or a later visit shows nothing.
  function showDeleted(notice) {
    if (!notice) return;
    let note;
    try {
      const text = sessionStorage.getItem(deletedKey);
      if (text === null) return;
      sessionStorage.removeItem(deletedKey);
      note = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof note?.id !== "string" || typeof note.title !== "string" || typeof note.at !== "number") return;
    const age = Date.now() - note.at;
    if (!(age >= 0 && age < deletedNoteLifetime)) return;
    if (document.querySelector(`a[href="/i/${CSS.escape(note.id)}"]`)) return;
    notice.textContent = `Deleted ${note.title}`;
  }

  function setUpEditing(form) {
    if (!form) return;
    const status = form.querySelector("[data-edit-status]");
    const submit = form.querySelector('button[type="submit"]');
    // Not form.action: the field named "action" shadows that property.
    const target = new URL(form.getAttribute("action") ?? "", document.baseURI).href;

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const fields = new URLSearchParams(new FormData(form));
      fields.set("from_js", "true");
      submit.disabled = true;
      showStatus(status, "Saving…");
      try {
        const response = await fetch(target, {
          method: "POST",
          body: fields,
          credentials: "same-origin",
          headers: { Accept: "application/json" },
        });
        if (!response.ok) throw new Error(`the server answered ${response.status} ${response.statusText}`.trim());
        let answer;
        try {
          answer = await response.json();
        } catch {
          throw new Error("the server's answer was not understood");
        }
        if (answer !== true) throw new Error("the server did not confirm the change");
        applyChange(fields.get("title") ?? "", fields.get("description") ?? "");
        showStatus(status, "Saved.", "ok");
      } catch (error) {
        const reason = error instanceof TypeError ? "the server could not be reached" : error.message;
        showStatus(status, `Not saved: ${reason}. Please try again.`, "error");
      } finally {
        submit.disabled = false;
      }
    });
  }

  function applyChange(title, description) {
    image.title = title;
    image.description = description;
    page.dataset.title = title;
    page.dataset.description = description;

    const heading = page.querySelector('[data-show="title"]');
    if (heading) heading.textContent = title || heading.dataset.fallback || "";
    const paragraph = page.querySelector('[data-show="description"]');
    if (paragraph) {
      paragraph.textContent = description || paragraph.dataset.fallback || "";
      paragraph.classList.toggle("is-empty", !description);
    }
    const view = page.querySelector("[data-image-view]");
    if (view) view.alt = pageAlt();
    document.title = `${title || image.originalName || `Image ${image.id}`} · tavo`;
    embed?.render();
  }

  function setUpEmbed(panel) {
    if (!panel) return null;
    const sizes = Array.from(panel.querySelectorAll("[data-embed-size]"), (item) => {
      const link = item.querySelector("[data-embed-link]");
      return {
        item,
        label: link.textContent.trim(),
        url: link.href, // resolved against the page, so snippets work on other sites
        width: Number.parseInt(item.dataset.width ?? "", 10) || 0,
      };
    }).filter((size) => size.url);
    const snippets = panel.querySelector("[data-embed-snippets]");
    if (sizes.length === 0 || !snippets) return null;

    const status = panel.querySelector("[data-copy-status]");
    const pageUrl = new URL(`/i/${encodeURIComponent(image.id)}`, document.baseURI).href;

    for (const size of sizes) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "button secondary small";
      button.textContent = "Copy link";
      button.setAttribute("aria-label", `Copy link: ${size.label}`);
      button.addEventListener("click", () => copy(size.url, `Copied the link to ${size.label}.`));
      size.item.append(button);
    }

    const choice = panel.querySelector("[data-embed-choice]");
    sizes.forEach((size, index) => choice.append(new Option(size.label, String(index))));
    choice.value = String(defaultChoice(sizes));
    choice.addEventListener("change", render);

    panel.addEventListener("click", (event) => {
      const button = event.target.closest("[data-copy]");
      if (!button) return;
      const source = document.getElementById(button.dataset.copy);
      if (source) copy(source.value, `${button.textContent.trim().replace(/^Copy\b/, "Copied")}.`, source);
    });

    snippets.hidden = false;
    render();
    return { render };

    function render() {
      const chosen = sizes[Number(choice.value)] ?? sizes[0];
      const alt = embedAlt();
      // One file per width, the first listed: a browser would drop the later ones anyway.
      const srcset = sizes
        .filter((size, index) => size.width > 0 && sizes.findIndex((other) => other.width === size.width) === index)
        .map((size) => `${size.url} ${size.width}w`)
        .join(", ");
      const sizesAttribute = chosen.width > 0 ? `(max-width: ${chosen.width}px) 100vw, ${chosen.width}px` : "100vw";
      const html =
        `<a href="${attribute(pageUrl)}"><img src="${attribute(chosen.url)}"` +
        (srcset ? ` srcset="${attribute(srcset)}" sizes="${attribute(sizesAttribute)}"` : "") +
        ` alt="${attribute(alt)}"></a>`;
      setSnippet("html", html);
      setSnippet("markdown", `[![${markdownText(alt)}](${markdownUrl(chosen.url)})](${markdownUrl(pageUrl)})`);
      setSnippet("bbcode", `[url=${bbcodeUrl(pageUrl)}][img]${bbcodeUrl(chosen.url)}[/img][/url]`);
    }

    function setSnippet(kind, text) {
      const field = panel.querySelector(`[data-snippet="${kind}"]`);
      if (field) field.value = text;
    }

    async function copy(text, done, field) {
      try {
        await writeClipboard(text, field);
        showStatus(status, done, "ok");
      } catch {
        field?.select();
        showStatus(status, field ? "Copying is blocked here: the text is selected, press Ctrl+C." : "Copying is blocked here.", "error");
      }
    }
  }

  // The middle of the road for forum posts: the largest size no wider than 1280 pixels.
  function defaultChoice(sizes) {
    let best = 0;
    sizes.forEach((size, index) => {
      if (size.width > 0 && size.width <= 1280 && size.width >= sizes[best].width) best = index;
    });
    return best;
  }

  async function writeClipboard(text, field) {
    if (navigator.clipboard && window.isSecureContext) {
      try {
        await navigator.clipboard.writeText(text);
        return;
      } catch {
        // Refused (no permission, or the page lost focus): copying a selection may still work.
      }
    }
    // Plain http on another host has no clipboard API at all.
    const source = field ?? temporaryField(text);
    try {
      source.select();
      if (!document.execCommand("copy")) throw new Error("copy refused");
    } finally {
      if (source !== field) source.remove();
    }
  }

  function temporaryField(text) {
    const field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.className = "visually-hidden";
    document.body.append(field);
    return field;
  }

  function showStatus(element, text, tone) {
    if (!element) return;
    element.textContent = text;
    element.classList.toggle("is-ok", tone === "ok");
    element.classList.toggle("is-error", tone === "error");
  }

  function oneLine(text) {
    return text.replace(/\s+/g, " ").trim();
  }

  // An HTML attribute value in double quotes.
  function attribute(text) {
    return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  // Image text in Markdown: brackets would end it, and markup characters would be read as such.
  function markdownText(text) {
    return text.replace(/[\\[\]<>*_`]/g, "\\$&");
  }

  function markdownUrl(url) {
    return url.replace(/[()\s<>]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`);
  }

  function bbcodeUrl(url) {
    return url.replace(/[[\]\s]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`);
  }
})();
