// The daemon's status as one event: the status poll publishes each answer (or the failure's
// text), and every view that shows part of it subscribes, so the poll calls none of them. The
// listeners run in the order they subscribed, which main.js fixes.

const feed = new EventTarget();

export function onStatus(listener) {
    feed.addEventListener('status', (event) => listener(event.detail));
}

export function onStatusFailure(listener) {
    feed.addEventListener('failure', (event) => listener(event.detail));
}

export function publishStatus(status) {
    feed.dispatchEvent(new CustomEvent('status', {detail: status}));
}

export function publishStatusFailure(message) {
    feed.dispatchEvent(new CustomEvent('failure', {detail: message}));
}
