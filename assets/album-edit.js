// The album editor, saved as you go: the page's own forms post in place with
// "Accept: application/json" instead of reloading, entries move by drag and drop (mouse, pen or
// touch, through pointer events) or from the keyboard, and one status line says whether the
// last change is saving, saved, or failed with a retry. Without this script every form still
// posts and the server answers with the page again.
"use strict";

(() => {
  const editor = document.querySelector("[data-album-editor]");
  if (!editor) return;
  const action = `/me/albums/${encodeURIComponent(editor.dataset.albumId ?? "")}`;
  const status = editor.querySelector("[data-save-state]");
  const announcer = editor.querySelector("[data-announce]");
  const list = editor.querySelector("[data-entries]");
  const hint = editor.querySelector("[data-reorder-hint]");

  const retry = document.createElement("button");
  retry.type = "button";
  retry.className = "secondary small";
  retry.textContent = "Retry";
  retry.hidden = true;
  status.after(retry);
  let failed = null; // the change to send again

  function show(state, text) {
    status.dataset.state = state;
    status.textContent = text;
    retry.hidden = state !== "failed";
  }

  // Changes go out one after another, in the order made, so the last one made is the last one
  // stored; an order is read from the page when its turn comes, so a burst of moves sends the
  // final order rather than every step.
  let queue = Promise.resolve();
  function send(makeBody) {
    queue = queue.then(async () => {
      show("saving", "Saving…");
      try {
        const response = await fetch(action, {
          method: "POST",
          headers: { Accept: "application/json" },
          body: makeBody(),
          credentials: "same-origin",
        });
        if (!response.ok) throw new Error(`the server answered ${response.status}`);
        await response.json();
        failed = null;
        show("saved", "All changes saved.");
        return true;
      } catch (error) {
        failed = makeBody;
        show("failed", `Not saved (${error.message}).`);
        return false;
      }
    });
    return queue;
  }
  retry.addEventListener("click", () => {
    if (failed) send(failed);
  });

  for (const form of editor.querySelectorAll("[data-save-form]")) {
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const body = new URLSearchParams(new FormData(form));
      send(() => body);
    });
  }

  if (!list) return;
  const entries = () => [...list.querySelectorAll("[data-entry]")];
  const titleOf = (entry) =>
    entry.querySelector("[data-caption-form] input[name=title]")?.value || `Image ${entry.dataset.image}`;

  // What the server would render for the entry's new place: "3 of 5", the move forms' targets.
  function renumber() {
    const all = entries();
    all.forEach((entry, index) => {
      const place = `${index + 1} of ${all.length}`;
      entry.querySelector("[data-place]").textContent = place;
      entry.querySelector("[data-handle]").setAttribute("aria-label", `${titleOf(entry)}, ${place}`);
      const earlier = entry.querySelector('[data-move="earlier"]');
      const later = entry.querySelector('[data-move="later"]');
      earlier.disabled = index === 0;
      later.disabled = index === all.length - 1;
      earlier.form.elements.position.value = String(Math.max(index - 1, 0));
      later.form.elements.position.value = String(Math.min(index + 1, all.length - 1));
    });
  }

  function announce(text) {
    // Cleared first, so the same words said twice are read twice.
    announcer.textContent = "";
    requestAnimationFrame(() => {
      announcer.textContent = text;
    });
  }

  function saveOrder(entry) {
    renumber();
    const all = entries();
    announce(`${titleOf(entry)} moved to position ${all.indexOf(entry) + 1} of ${all.length}.`);
    send(() => {
      const body = new URLSearchParams({ action: "order" });
      for (const e of entries()) body.append("image", e.dataset.image);
      return body;
    });
  }

  function moveTo(entry, index) {
    const all = entries();
    const from = all.indexOf(entry);
    const to = Math.max(0, Math.min(index, all.length - 1));
    if (from === to) return;
    const others = all.filter((e) => e !== entry);
    list.insertBefore(entry, others[to] ?? null);
    entry.querySelector("[data-handle]").focus();
    saveOrder(entry);
  }

  if (hint && entries().length > 1) {
    hint.textContent = "Drag an image to move it, or focus it and press the arrow keys (Home and End for first and last); the buttons move it too.";
  }

  list.addEventListener("submit", (event) => {
    const form = event.target;
    const entry = form.closest("[data-entry]");
    if (!entry) return;
    if (form.matches("[data-move-form]")) {
      event.preventDefault();
      moveTo(entry, Number(form.elements.position.value));
    } else if (form.matches("[data-remove-form]")) {
      event.preventDefault();
      const body = new URLSearchParams(new FormData(form));
      const next = entry.nextElementSibling ?? entry.previousElementSibling;
      const title = titleOf(entry);
      entry.remove();
      renumber();
      (next?.querySelector("[data-handle]") ?? editor.querySelector("h1")).focus?.();
      announce(`${title} removed from the album.`);
      send(() => body);
    }
  });

  list.addEventListener("keydown", (event) => {
    const handle = event.target.closest?.("[data-handle]");
    if (!handle || event.target !== handle || event.altKey || event.ctrlKey || event.metaKey) return;
    const entry = handle.closest("[data-entry]");
    const index = entries().indexOf(entry);
    const targets = {
      ArrowUp: index - 1,
      ArrowLeft: index - 1,
      ArrowDown: index + 1,
      ArrowRight: index + 1,
      Home: 0,
      End: entries().length - 1,
    };
    if (!(event.key in targets)) return;
    event.preventDefault();
    moveTo(entry, targets[event.key]);
  });

  // Drag and drop: the entry follows the pointer through the grid and takes the place of the
  // entry under it; the order is saved once, when it is let go. A short threshold keeps a plain
  // click (or a tap to focus) from counting as a drag.
  let drag = null;
  list.addEventListener("pointerdown", (event) => {
    const handle = event.target.closest("[data-handle]");
    if (!handle || !event.isPrimary || event.button !== 0) return;
    const entry = handle.closest("[data-entry]");
    drag = { entry, handle, pointer: event.pointerId, x: event.clientX, y: event.clientY, moved: false, start: entries().indexOf(entry) };
    handle.setPointerCapture(event.pointerId);
  });
  list.addEventListener("pointermove", (event) => {
    if (!drag || event.pointerId !== drag.pointer) return;
    if (!drag.moved) {
      if (Math.hypot(event.clientX - drag.x, event.clientY - drag.y) < 6) return;
      drag.moved = true;
      drag.entry.classList.add("is-dragging");
    }
    event.preventDefault();
    const x = event.clientX;
    const y = event.clientY;
    const over = entries().find((e) => {
      if (e === drag.entry) return false;
      const box = e.getBoundingClientRect();
      return x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
    });
    if (!over) return;
    // Only once past the middle of the entry it goes over, along the way it travels: the two
    // then trade places with the pointer still on the moved one, and cannot flip back and forth.
    const all = entries();
    const forward = all.indexOf(drag.entry) < all.indexOf(over);
    const box = over.getBoundingClientRect();
    const mine = drag.entry.getBoundingClientRect();
    const sameRow = Math.abs(box.top - mine.top) < box.height / 2;
    const middle = sameRow ? box.left + box.width / 2 : box.top + box.height / 2;
    const at = sameRow ? x : y;
    if (forward ? at < middle : at > middle) return;
    list.insertBefore(drag.entry, forward ? over.nextElementSibling : over);
  });
  const endDrag = (event) => {
    if (!drag || event.pointerId !== drag.pointer) return;
    const { entry, handle, moved, start } = drag;
    drag = null;
    entry.classList.remove("is-dragging");
    if (handle.hasPointerCapture(event.pointerId)) handle.releasePointerCapture(event.pointerId);
    if (!moved) return;
    handle.focus();
    if (entries().indexOf(entry) !== start) saveOrder(entry);
  };
  list.addEventListener("pointerup", endDrag);
  list.addEventListener("pointercancel", endDrag);
})();
