// Small helpers that every view shares: finding and making elements, the message lines under
// forms and buttons, text rewrites that touch the document only when the text changes, form
// fields, the page's own clock in seconds, whether a tab is the one shown and whether a dialog
// covers the page. Host and user text is always inserted with textContent, never as markup.

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
}

export function errorText(err) { return String(err); }

// Message lines: plain, "error" or "warn".
export function setMsg(node, text, style) {
    node.classList.remove('error', 'warn');
    if (style) node.classList.add(style);
    node.textContent = text;
}

export function clearMsg(node) { setMsg(node, ''); }

export function clearMsgStyle(node) { node.classList.remove('error', 'warn'); }

// Rewrites a text node only when its text changes, and reads nothing that needs layout: the
// countdown ticks and the polls' lines that mostly stay as they are.
export function setTextWhenChanged(node, text) {
    const only = node.firstChild;
    if (only && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
        if (only.data !== text) only.data = text;
    } else {
        node.textContent = text;
    }
}

// The muted note of a view or section with nothing to show.
export function emptyNote(text) { return el('div', 'empty', text); }

export function field(form, name) { return form.elements.namedItem(name); }

export function pad2(n) { return String(n).padStart(2, '0'); }

export function pageNowSecs() { return Math.floor(Date.now() / 1000); }

export function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

export function charCount(text) { return [...text].length; }

// The page opens every dialog modally: an open one covers the rest of the page.
export function modalDialogOpen() {
    return [...document.querySelectorAll('dialog')].some((dialog) => dialog.open);
}

export function tabShown(name) {
    const section = $(name);
    return !!section && section.classList.contains('active');
}
