// The first-run dialog and the system service: which first-run screen a connection failure calls
// for, installing the service and waiting for it to answer, and the Settings section that removes
// it (with its confirmation dialog). Owns serviceBusy, which lets one installation, update or
// removal run at a time, here and in the version banner's update.

import {appEnv, invokeCommand, setAppEnv} from './bridge.js';
import {$, clearMsg, errorText, setMsg, sleep, tabShown} from './dom.js';
import {onStatus, onStatusFailure} from './feed.js';
import {hooks} from './hooks.js';
import {ensureUnlocked} from './unlock.js';

const SERVICE_POLL_MS = 500;
const FIRST_RUN_INSTALL_WAIT_MS = 15000;

let firstRunMode = null;
// One installation, update or removal of the service at a time.
let busy = false;
let removing = false;
let serviceRemoved = false;

export function serviceBusy() { return busy; }

export function serviceRemoving() { return removing; }

// Takes the service for one installation, update or removal; false when one is under way.
export function claimService() {
    if (busy) return false;
    busy = true;
    return true;
}

export function releaseService() { busy = false; }

// The service answered a status poll: the first-run dialog has nothing more to offer.
function onServiceAnswered() {
    closeFirstRun();
    serviceRemoved = false;
}

const firstRunModes = {
    install: {
        title: 'Set up Wrenmoore',
        body: () =>
            'Wrenmoore needs a small background service to enforce blocks. Install it now? You\'ll be asked to authorize with your password. It also switches DNS-over-HTTPS off in Firefox, Chromium and similar browsers through a system policy so blocks apply there — those browsers will say they are "managed by your organization"; restart them once after installing.',
        action: 'Install system service',
        secondary: () => false,
    },
    relogin: {
        title: 'Almost there',
        body: () =>
            'The Wrenmoore service is installed. Log out and back in to finish — your new group membership needs a fresh login — then reopen Wrenmoore.',
        action: 'Retry',
        secondary: () => false,
    },
    packaged: {
        title: 'Service not running',
        body: () =>
            'Wrenmoore is installed by your package manager (/usr/bin/wrenmoored), but its service is not running. Start it with: sudo systemctl start wrenmoored — then press Retry.',
        action: 'Retry',
        secondary: () => false,
    },
    stopped: {
        title: 'Service not running',
        body: (env) =>
            'The Wrenmoore service is installed (/usr/local/bin/wrenmoored) but not running. Start it with: sudo systemctl start wrenmoored — then press Retry.' +
            (env.appimage ?
                 ' If it will not start, Reinstall service re-runs the installer (you\'ll be asked to authorize).' :
                 ''),
        action: 'Retry',
        secondary: (env) => env.appimage,
    },
    removed: {
        title: 'Service removed',
        body: () =>
            'The Wrenmoore system service has been removed and blocking is off. Your saved blocks, schedules and stats are still in /var/lib/wrenmoore and /etc/wrenmoore. To finish, quit Wrenmoore (Quit in its tray icon\'s menu; with no tray icon, closing the window quits) and delete the AppImage file. To keep using Wrenmoore, reinstall the service: you\'ll be asked to authorize with your password, and DNS-over-HTTPS is switched off in your browsers again.',
        action: 'Reinstall system service',
        secondary: () => false,
    },
};

function envFacts(env) {
    return {
        appimage: !!(env && env.appimage),
        packaged_daemon: !!(env && env.packaged_daemon),
        local_daemon: !!(env && env.local_daemon),
    };
}

export function firstRunModeFor(text, env, removed) {
    const facts = envFacts(env);
    if (text.includes('not allowed to talk')) return 'relogin';
    if (!text.includes('daemon is not running')) return null;
    if (facts.packaged_daemon) return 'packaged';
    if (facts.local_daemon) return 'stopped';
    if (facts.appimage) return removed ? 'removed' : 'install';
    return null;
}

// The command layer's advice for a daemon that is not running speaks to a checkout. From the
// image the service is installed, reinstalled and removed from this window instead.
const CHECKOUT_ADVICE =
    'Start it: sudo systemctl start wrenmoored\nNot installed yet? From the repo: sudo ./packaging/install.sh';
const START_ADVICE = 'Start it: sudo systemctl start wrenmoored';
const IMAGE_INSTALL_ADVICE =
    'Not installed yet? This AppImage installs it from its set-up dialog.';
const IMAGE_LOCAL_ADVICE =
    'If it will not start, "Reinstall service" re-runs this AppImage\'s installer; Settings → System service removes it.';

// A connection failure's text with the advice that fits where the program runs.
export function adviceForInstall(text, env = appEnv()) {
    const facts = envFacts(env);
    if (!facts.appimage || !text.includes(CHECKOUT_ADVICE)) return text;
    let advice = IMAGE_INSTALL_ADVICE;
    if (facts.packaged_daemon)
        advice = START_ADVICE;
    else if (facts.local_daemon)
        advice = `${START_ADVICE}\n${IMAGE_LOCAL_ADVICE}`;
    return text.replace(CHECKOUT_ADVICE, advice);
}

export function showFirstRun(mode) {
    const spec = firstRunModes[mode];
    const env = envFacts(appEnv());
    firstRunMode = mode;
    clearMsg($('firstrun-msg'));
    const action = $('firstrun-action');
    const secondary = $('firstrun-secondary');
    action.disabled = false;
    secondary.hidden = true;
    secondary.disabled = false;
    $('firstrun-title').textContent = spec.title;
    $('firstrun-body').textContent = spec.body(env);
    action.textContent = spec.action;
    secondary.hidden = !spec.secondary(env);
    const dialog = $('firstrun-dialog');
    if (!dialog.open) dialog.showModal();
}

export function closeFirstRun() {
    firstRunMode = null;
    const dialog = $('firstrun-dialog');
    if (dialog.open) dialog.close();
}

function offerFirstRun(err) {
    if (busy || $('service-remove-dialog').open) return;
    const mode = firstRunModeFor(String(err), appEnv(), serviceRemoved);
    if (!mode) return;
    if ($('firstrun-dialog').open && firstRunMode === mode) return;
    showFirstRun(mode);
}

export async function waitForService(limitMs) {
    const start = Date.now();
    for (;;) {
        try {
            await invokeCommand('get_status');
            return 'ok';
        } catch (err) {
            if (errorText(err).includes('not allowed to talk')) return 'denied';
            if (Date.now() - start >= limitMs) return 'timeout';
        }
        await sleep(SERVICE_POLL_MS);
    }
}

export async function runServiceInstall(report, limitMs) {
    report('Installing… authorize when prompted.', false);
    try {
        await invokeCommand('install_service');
    } catch (err) {
        report(errorText(err), true);
        return 'error';
    }
    try {
        setAppEnv(await invokeCommand('app_env'));
    } catch {
        // keep the environment we had
    }
    updateServiceSection();
    report('Service installed — waiting for it to start…', false);
    return waitForService(limitMs);
}

async function installFromFirstRun() {
    if (!claimService()) return;
    const action = $('firstrun-action');
    const secondary = $('firstrun-secondary');
    const msg = $('firstrun-msg');
    action.disabled = true;
    secondary.disabled = true;
    try {
        const outcome = await runServiceInstall(
            (text, isError) => setMsg(msg, text, isError ? 'error' : null),
            FIRST_RUN_INSTALL_WAIT_MS);
        if (outcome === 'ok') {
            closeFirstRun();
            hooks.refreshStatus();
            if (tabShown('settings')) hooks.refreshSettings();
        } else if (outcome === 'denied') {
            showFirstRun('relogin');
        } else {
            // On "error" the line keeps the installer's message; either way the user may retry.
            if (outcome === 'timeout') {
                setMsg(
                    msg,
                    'The service was installed but isn\'t answering yet. It may still be starting — this screen will close by itself once it\'s reachable.',
                    'error',
                );
            }
            action.disabled = false;
            secondary.disabled = false;
        }
    } finally {
        releaseService();
    }
}

async function retryFirstRun() {
    const msg = $('firstrun-msg');
    setMsg(msg, 'Checking…');
    await hooks.refreshStatus();
    if ($('firstrun-dialog').open && msg.textContent === 'Checking…') clearMsg(msg);
}

function onFirstRunAction() {
    if (firstRunMode === 'install' || firstRunMode === 'removed')
        installFromFirstRun();
    else if (firstRunMode)
        retryFirstRun();
}

export function serviceRemovalOffered(env) {
    return env != null && !!env.appimage && !!env.local_daemon && !env.packaged_daemon;
}

export function updateServiceSection() {
    $('service-section').hidden = !serviceRemovalOffered(appEnv());
}

export function serviceRemovalRefusal(status) {
    if (status.pomodoro != null)
        return 'A pomodoro session is running — the service cannot be removed until it ends.';
    if ((status.active || []).length > 0)
        return 'A block is running — the service cannot be removed until it ends.';
    return null;
}

async function offerServiceRemoval() {
    const msg = $('service-msg');
    clearMsg(msg);
    if (busy) return;
    if (!(await ensureUnlocked())) return;
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch (err) {
        setMsg(msg, adviceForInstall(errorText(err)), 'error');
        return;
    }
    const refusal = serviceRemovalRefusal(s);
    if (refusal) {
        setMsg(msg, refusal, 'error');
        return;
    }
    clearMsg($('service-remove-msg'));
    $('service-remove-confirm').disabled = false;
    $('service-remove-cancel').disabled = false;
    const dialog = $('service-remove-dialog');
    if (!dialog.open) dialog.showModal();
    $('service-remove-cancel').focus();
}

async function confirmServiceRemoval() {
    if (!claimService()) return;
    removing = true;
    const confirm = $('service-remove-confirm');
    const cancel = $('service-remove-cancel');
    const msg = $('service-remove-msg');
    confirm.disabled = true;
    cancel.disabled = true;
    setMsg(msg, 'Removing… authorize when prompted.');
    try {
        await invokeCommand('uninstall_service');
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        cancel.disabled = false;
        try {
            await invokeCommand('get_status');
            confirm.disabled = false;
        } catch {
            // the service no longer answers: removing again makes no sense
        }
        releaseService();
        removing = false;
        return;
    }
    serviceRemoved = true;
    try {
        setAppEnv(await invokeCommand('app_env'));
    } catch {
        if (appEnv()) setAppEnv({...appEnv(), local_daemon: false});
    }
    $('service-remove-dialog').close();
    updateServiceSection();
    showFirstRun('removed');
    releaseService();
    removing = false;
    hooks.refreshStatus();
}

// Escape must not close a dialog while `held()` says so. Preventing the cancel event alone is not
// enough: the browser honours only one refused cancel without user activation in between and
// closes the dialog on the next Escape. Refusing the key itself keeps the cancel from starting.
function holdAgainstEscape(dialog, held) {
    document.addEventListener(
        'keydown',
        (e) => {
            if (e.key !== 'Escape' || !dialog.open || !held()) return;
            // A dialog opened above this one keeps its own Escape.
            const inside = e.target instanceof Element ? e.target.closest('dialog') : null;
            if (inside && inside !== dialog) return;
            e.preventDefault();
        },
        true,
    );
    dialog.addEventListener('cancel', (e) => {
        if (held()) e.preventDefault();
    });
}

export function wireServiceDialogs() {
    // A status answer means the service is there; a failure may call for a first-run screen.
    onStatus(onServiceAnswered);
    onStatusFailure(offerFirstRun);
    holdAgainstEscape($('firstrun-dialog'), () => true);
    $('firstrun-action').addEventListener('click', onFirstRunAction);
    $('firstrun-secondary').addEventListener('click', () => installFromFirstRun());

    const remove = $('service-remove-dialog');
    holdAgainstEscape(remove, () => removing);
    $('service-remove').addEventListener('click', offerServiceRemoval);
    $('service-remove-cancel').addEventListener('click', () => remove.close());
    $('service-remove-confirm').addEventListener('click', confirmServiceRemoval);
}
