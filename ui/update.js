// The release notice and the release-check controls: the newer-release notice with its "What's
// new" link and dismiss button, the one-time disclosure (shown and recorded once no dialog covers
// it), and the Settings row with its switch, "Check now", status line and preference-file error,
// all drawn from the last UpdateInfo. The notice stays away while a block is active or the
// version banner shows.

import {invokeCommand} from './bridge.js';
import {$, clearMsg, errorText, modalDialogOpen, setMsg, setTextWhenChanged} from './dom.js';
import {onStatus, onStatusFailure} from './feed.js';

let blockActive = false;
let skewShown = false;
let disclosureShown = false;
let lastUpdateInfo = null;
let lastNoticeKey = '';
let updateToggleInFlight = false;

// What the last status poll saw that keeps the notice away.
function setNoticeBlockers(active, skew) {
    blockActive = active;
    skewShown = skew;
}

export async function refreshUpdateInfo() {
    try {
        let info = await invokeCommand('get_update_info');
        // The disclosure counts as told only once it could be seen: under a modal dialog (the
        // first-run dialog of a first start, above all) it waits for a later refresh.
        if (info.enabled && !info.disclosed && !modalDialogOpen()) {
            if (!disclosureShown) {
                disclosureShown = true;
                $('update-disclosure').hidden = false;
            }
            info = await invokeCommand('acknowledge_update_check');
        }
        applyUpdateInfo(info);
    } catch {
        // the next poll tries again
    }
}

export function applyUpdateInfo(info) {
    lastUpdateInfo = info;
    renderUpdateNotice(info);
    renderUpdateSettings(info);
}

function notesLink(info) { return (info && info.latest && info.latest.notes_url) || null; }

export function renderUpdateNotice(info) {
    const notice = $('update-notice');
    if (blockActive || skewShown || !$('update-banner').hidden || info.notice == null) {
        notice.hidden = true;
        return;
    }
    const link = notesLink(info);
    const key = `${info.notice}\0${link || ''}`;
    if (key !== lastNoticeKey) {
        lastNoticeKey = key;
        $('update-notice-text').textContent = info.notice;
        $('update-notes').hidden = !link;
        const msg = $('update-notice-msg');
        msg.hidden = true;
        msg.textContent = '';
    }
    notice.hidden = false;
}

export function renderUpdateSettings(info) {
    if (!updateToggleInFlight) $('update-check-toggle').checked = !!info.enabled;
    $('update-check-row').hidden = !info.enabled;
    $('update-check-now').disabled = !!info.checking;
    setTextWhenChanged($('update-check-status'), info.status);
    const persist = $('update-check-persist');
    setTextWhenChanged(persist, info.persist_error == null ? '' : info.persist_error);
    persist.hidden = info.persist_error == null;
}

export function hideDisclosure() { $('update-disclosure').hidden = true; }

export async function setUpdateChecks(enabled) {
    const msg = $('prefs-msg');
    clearMsg(msg);
    updateToggleInFlight = true;
    let info;
    try {
        info = await invokeCommand('set_update_check_enabled', {enabled});
    } catch (err) {
        updateToggleInFlight = false;
        $('update-check-toggle').checked = lastUpdateInfo ? !!lastUpdateInfo.enabled : !enabled;
        setMsg(msg, errorText(err), 'error');
        return false;
    }
    updateToggleInFlight = false;
    applyUpdateInfo(info);
    return true;
}

export async function checkForUpdateNow() {
    const now = $('update-check-now');
    const status = $('update-check-status');
    now.disabled = true;
    status.textContent = 'Checking…';
    try {
        applyUpdateInfo(await invokeCommand('check_for_update'));
    } catch (err) {
        now.disabled = false;
        status.textContent = errorText(err);
    }
}

function showNoticeError(err) {
    const msg = $('update-notice-msg');
    msg.textContent = errorText(err);
    msg.hidden = false;
}

export function wireUpdateCheck() {
    // Every status poll refreshes the release check; a successful one also says whether a block
    // or the version banner keeps the notice away.
    onStatus((s) => {
        const verdict = s.update || {kind: 'up_to_date'};
        setNoticeBlockers((s.active || []).length > 0, verdict.kind !== 'up_to_date');
        refreshUpdateInfo();
    });
    onStatusFailure(() => refreshUpdateInfo());
    $('update-disclosure-ok').addEventListener('click', hideDisclosure);
    $('update-disclosure-off').addEventListener('click', async () => {
        if (await setUpdateChecks(false)) hideDisclosure();
    });
    $('update-dismiss').addEventListener('click', async () => {
        try {
            applyUpdateInfo(await invokeCommand('dismiss_update'));
        } catch (err) {
            showNoticeError(err);
        }
    });
    $('update-notes').addEventListener('click', async () => {
        const link = notesLink(lastUpdateInfo);
        if (!link) return;
        const msg = $('update-notice-msg');
        msg.hidden = true;
        msg.textContent = '';
        try {
            await invokeCommand('open_url', {url: link});
        } catch (err) {
            showNoticeError(err);
        }
    });
    const toggle = $('update-check-toggle');
    toggle.addEventListener('change', async () => {
        const ok = await setUpdateChecks(toggle.checked);
        if (ok && lastUpdateInfo && lastUpdateInfo.enabled) checkForUpdateNow();
    });
    $('update-check-now').addEventListener('click', checkForUpdateNow);
}
