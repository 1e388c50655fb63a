// The one way the page reaches the host: invokeCommand posts a command to the window's message
// handler and settles from its envelope. Also the environment the host reported at start-up
// (appEnv), which the first-run and service dialogs replace after installing or removing the
// service.

// The host's script message handler "wrenmoore" answers every posted {cmd, args} with the
// envelope {ok: true, value} or {ok: false, error} (as JSON text or as an object); a failure
// rejects with the host's message text unchanged.
export async function invokeCommand(name, args = {}) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.wrenmoore;
    if (!handler) throw 'The application host is not available.';
    const reply = await handler.postMessage({cmd: name, args});
    const envelope = typeof reply === 'string' ? JSON.parse(reply) : reply;
    if (!envelope || envelope.ok !== true)
        throw envelope ? envelope.error : 'No reply from the host.';
    return envelope.value;
}

// The AppEnv record as `app_env` returned it, or null when that call failed.
let currentAppEnv = null;

export function appEnv() { return currentAppEnv; }

export function setAppEnv(env) { currentAppEnv = env; }
