// Page helpers: elements by id, the status line, click actions and the tabs.
// Elements are found only by the ids of index.html.

export const $ = (id) => document.getElementById(id);

export function say(message) {
  $('status').textContent = message;
}

// Makes a click on the element run the handler; its errors go to the status line.
export function action(id, handler) {
  $(id).addEventListener('click', async () => {
    try {
      await handler();
    } catch (err) {
      say(err.message);
    }
  });
}

export function tabButtons() {
  return Array.from(document.querySelectorAll('nav button'));
}

// What a tab runs each time it is shown, by its page id.
const onShown = new Map();

export function whenShown(page, handler) {
  onShown.set(page, handler);
}

export function showPage(page) {
  for (const button of tabButtons()) {
    const on = button.dataset.page === page;
    button.setAttribute('aria-pressed', on ? 'true' : 'false');
    $(button.dataset.page).hidden = !on;
  }
  const handler = onShown.get(page);
  if (handler) handler().catch((err) => say(err.message));
}
