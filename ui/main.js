// The page of the desktop application: every view, its wiring, and the one bridge to the host.
// Host and user text is always inserted with textContent, never as markup.

// ---------------------------------------------------------------------------------------------
// Fixed values

const SITE_HOST = '@WM_SITE@';
export const downloadPageUrl = `https://${SITE_HOST}/download`;

const STATUS_POLL_MS = 5000;
const TICK_MS = 1000;
const RAN_OUT_REFRESH_MS = 500;
const SERVICE_POLL_MS = 500;
const FIRST_RUN_INSTALL_WAIT_MS = 15000;
const SERVICE_UPDATE_WAIT_MS = 20000;
const UPDATE_BANNER_HOLD_MS = 10000;
const RECENT_POLICY_SECS = 900;

const instantBreaksDegradedText =
    'Instant breaks unavailable — port 80 or 443 is in use, so breaks may take up to a minute to show in an already-open tab. Blocking is unaffected.';

// ---------------------------------------------------------------------------------------------
// Command bridge and small DOM helpers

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

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
}

function errorText(err) { return String(err); }

// Message lines: plain, "error" or "warn".
function setMsg(node, text, style) {
    node.classList.remove('error', 'warn');
    if (style) node.classList.add(style);
    node.textContent = text;
}

function clearMsg(node) { setMsg(node, ''); }

function clearMsgStyle(node) { node.classList.remove('error', 'warn'); }

// Rewrites a text node only when its text changes, and reads nothing that needs layout: the
// countdown ticks and the polls' lines that mostly stay as they are.
function setTextWhenChanged(node, text) {
    const only = node.firstChild;
    if (only && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
        if (only.data !== text) only.data = text;
    } else {
        node.textContent = text;
    }
}

function field(form, name) { return form.elements.namedItem(name); }

function pad2(n) { return String(n).padStart(2, '0'); }

function pageNowSecs() { return Math.floor(Date.now() / 1000); }

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

function charCount(text) { return [...text].length; }

function tabShown(name) {
    const section = $(name);
    return !!section && section.classList.contains('active');
}

// ---------------------------------------------------------------------------------------------
// Page state

export let appEnv = null;

// Status view
let clockOffsetSecs = 0;
let countdownTimer = null;
let breakInFlight = false;

// Breaks
let pendingBreak = null;
let challengeLength = 0;
let challengeRequestSeq = 0;

// First-run and service dialogs
let firstRunMode = null;
let serviceBusy = false;
let serviceRemoving = false;
let serviceRemoved = false;

// Health notices and version banner
let lastHealthKey = '';
let lastUpdateBannerKey = '';
let updateBannerHoldUntil = 0;
let serviceUpdateTarget = '';

// Unlock gate
let pendingUnlock = null;

// Schedule dialog
let scheduleIntent = null;

// Pomodoro
let pomodoroMode = null;
let pomodoroStopping = false;

// Release check
let blockActive = false;
let skewShown = false;
let disclosureShown = false;
let lastUpdateInfo = null;
let lastNoticeKey = '';
let updateToggleInFlight = false;

// Rebuilds that overlap: only the newest one draws.
let blockListSeq = 0;
let weekViewSeq = 0;

// ---------------------------------------------------------------------------------------------
// Tabs

const tabRefreshers = {
    status: () => refreshStatus(),
    new: () => refreshLockWarning(),
    list: () => refreshBlockList(),
    week: () => refreshWeekView(),
    pomodoro: () => refreshPomodoro(),
    stats: () => refreshStats(),
    settings: () => refreshSettings(),
};

function activateTab(button) {
    const name = button.dataset.tab;
    for (const b of document.querySelectorAll('nav button'))
        b.classList.toggle('active', b === button);
    for (const s of document.querySelectorAll('section.tab'))
        s.classList.toggle('active', s.id === name);
    const refresh = tabRefreshers[name];
    if (refresh) refresh();
}

// ---------------------------------------------------------------------------------------------
// Time and allowance texts

export function formatHms(x) {
    const t = Math.max(0, Math.floor(x));
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    const s = t % 60;
    return `${pad2(h)}:${pad2(m)}:${pad2(s)}`;
}

export function formatClockTime(u) {
    return new Date(u * 1000).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
}

export function formatWindow(secs) {
    if (secs === 3600) return 'hour';
    if (secs % 3600 === 0) return `${secs / 3600} hours`;
    return `${Math.max(1, Math.round(secs / 60))} min`;
}

const wholeMinutes = (x) => Math.max(0, Math.floor(x / 60));

export function allowanceBudgetText(policy) {
    switch (policy && policy.kind) {
        case 'per_day':
            return `up to ${wholeMinutes(policy.secs)} min/day`;
        case 'rolling_window': {
            const window = formatWindow(policy.window_secs);
            return `up to ${wholeMinutes(policy.secs)} min per rolling ${window}`;
        }
        case 'per_break':
            return `${wholeMinutes(policy.secs)} min per break`;
        default:
            return '';
    }
}

export function availabilityText(allowance) {
    const kind = allowance.policy && allowance.policy.kind;
    const left = Math.floor(allowance.remaining_secs / 60);
    const back = Math.max(1, Math.round((allowance.next_free_secs || 0) / 60));
    const nextFree = allowance.next_free_unix;
    if (kind === 'per_break') return {text: '', exhausted: false};
    if (left <= 0 && kind === 'rolling_window' && nextFree != null) {
        return {
            text: `no break time left — ${back} min returns at ${formatClockTime(nextFree)}`,
            exhausted: true,
        };
    }
    if (left <= 0) return {text: 'no allowance left today', exhausted: true};
    if (kind === 'rolling_window') {
        let text = `${left} min available now`;
        if (nextFree != null) text += ` · +${back} min at ${formatClockTime(nextFree)}`;
        return {text, exhausted: false};
    }
    return {text: `${left} min left today`, exhausted: false};
}

export function formatDuration(x) {
    const t = Math.max(0, Math.floor(x));
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    if (h > 0) return m === 0 ? `${h}h` : `${h}h ${m}m`;
    return m > 0 ? `${m}m` : `${t}s`;
}

export function formatCountdown(x) {
    const t = Math.max(0, Math.floor(x));
    const h = Math.floor(t / 3600);
    const m = Math.floor((t % 3600) / 60);
    const s = t % 60;
    return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${pad2(m)}:${pad2(s)}`;
}

export function formatMinuteOfDay(minute) {
    return `${pad2(Math.floor(minute / 60))}:${pad2(minute % 60)}`;
}

// ---------------------------------------------------------------------------------------------
// Versions and diagnostics lines

export function aboutLine(guiVersion, health) {
    const prefix = guiVersion ? `Wrenmoore ${guiVersion}` : 'Wrenmoore';
    if (!health) return `${prefix} · daemon unreachable`;
    if (!health.daemon_version) return `${prefix} · daemon: older version (no health reporting)`;
    const where = health.daemon_exe || health.install_kind;
    return `${prefix} · daemon ${health.daemon_version} (${where})`;
}

function healthOf(s) { return (s && s.health) || {daemon_version: ''}; }

export function renderAboutLine(s) {
    const version = appEnv ? appEnv.gui_version : null;
    setTextWhenChanged($('about-line'), aboutLine(version, s ? healthOf(s) : null));
}

const nftTexts = {
    ok: 'ok',
    failed: 'FAILED',
    not_applicable: 'not applicable'
};
const hostsTexts = {
    locked: 'locked',
    unlocked: 'NOT locked',
    not_applicable: 'not applicable'
};

export function healthDiagnosticsLine(s) {
    const h = healthOf(s);
    const nftKind = h.nft && h.nft.kind;
    const nft = nftKind === 'stale_table' ? `stale table (${h.nft.reason})` :
                                            nftTexts[nftKind] || 'unknown';
    const hosts = hostsTexts[h.hosts && h.hosts.kind] || 'unknown';
    const proxy = h.proxy;
    const reapplies = `hosts ${h.hosts_reapplies}, nft ${h.nft_reinstalls}`;
    return `Enforcement — DoH block (nft): ${nft} · /etc/hosts lock: ${hosts} · ` +
        `instant-break proxy: ${proxy} · re-applies since daemon start: ${reapplies}`;
}

// ---------------------------------------------------------------------------------------------
// Status view

// The timed refreshes (the 5 s poll and the one after a countdown ran out) start only once the
// last of them has settled: a slow daemon delays the next poll instead of stacking them.
let pollInFlight = false;

async function pollStatus() {
    if (pollInFlight) return;
    pollInFlight = true;
    try {
        await refreshStatus();
    } finally {
        pollInFlight = false;
    }
}

export async function refreshStatus() {
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch (err) {
        showStatusFailure(errorText(err));
        refreshUpdateInfo();
        return;
    }
    closeFirstRun();
    serviceRemoved = false;
    renderAboutLine(s);
    renderHealthBanner(healthNotices(s));
    const verdict = s.update || {kind: 'up_to_date'};
    renderUpdateBanner(verdict, healthOf(s).install_kind);
    const active = s.active || [];
    blockActive = active.length > 0;
    skewShown = verdict.kind !== 'up_to_date';
    clockOffsetSecs = s.now_unix - pageNowSecs();
    if (statsTabShown()) refreshStats();
    if (pomodoroTabShown()) syncPomodoroView(s);
    if (active.length === 0) {
        showNoActiveBlock();
        stopCountdowns();
    } else {
        if (!statusInteractionPending()) renderActiveBlocks(s);
        if (countdownTimer === null && !document.hidden)
            countdownTimer = setInterval(tickCountdowns, TICK_MS);
    }
    refreshUpdateInfo();
}

const noActiveBlockText =
    'No active block. Pick one from "Block list" to start, or set up a schedule.';

// An idle poll finds the same empty state and leaves it alone: nothing to lay out or paint.
function showNoActiveBlock() {
    const content = $('status-content');
    const shown = content.firstElementChild;
    if (content.childNodes.length === 1 && shown && shown.className === 'empty' &&
        shown.textContent === noActiveBlockText)
        return;
    content.replaceChildren(el('p', 'empty', noActiveBlockText));
}

function showStatusFailure(message) {
    renderAboutLine(null);
    renderHealthBanner([]);
    let line;
    if (serviceBusy) {
        line = el('p', 'msg', serviceRemoving ? 'Removing service…' : 'Restarting service…');
    } else {
        line = el('p', 'msg error', message);
        if (Date.now() >= updateBannerHoldUntil) hideUpdateBanner();
    }
    $('status-content').replaceChildren(line);
    stopCountdowns();
    offerFirstRun(message);
}

export function statusInteractionPending() {
    if (breakInFlight) return true;
    if ($('unlock-dialog').open || $('challenge-dialog').open) return true;
    const focused = document.activeElement;
    return !!focused && focused.tagName === 'INPUT' && $('status-content').contains(focused);
}

export function allowanceFor(active, byBlock, usedByBlock) {
    const id = active.block.id;
    if (byBlock.has(id)) return byBlock.get(id);
    const d = active.block.allowance_secs_per_day || 0;
    return {
        block_id: id,
        policy: d > 0 ? {kind: 'per_day', secs: d} : {kind: 'none'},
        budget_secs: d,
        remaining_secs: Math.max(0, d - (usedByBlock.get(id) || 0)),
        next_free_unix: null,
        next_free_secs: 0,
    };
}

export function renderActiveBlocks(s) {
    const content = $('status-content');
    // Built off the page and put in at once: one insertion for all the cards.
    const cards = document.createDocumentFragment();
    const usedByBlock = new Map((s.allowance_used || []).map((l) => [l.block_id, l.used_secs]));
    const byBlock = new Map((s.allowance || []).map((a) => [a.block_id, a]));
    const now = s.now_unix;
    for (const active of s.active) {
        const block = active.block;
        const card = el('div', 'active-banner');
        card.dataset.endsAt = String(active.ends_at_unix);

        const pomodoroDriven = s.pomodoro != null && s.pomodoro.block_id === block.id;
        const heading = el('h3');
        heading.append('Blocking: ', document.createTextNode(block.name));
        let tag = null;
        if (pomodoroDriven)
            tag = '(pomodoro)';
        else if (active.originator && active.originator.kind === 'schedule')
            tag = '(scheduled)';
        if (tag) heading.append(' ', el('span', 'origin', tag));
        card.append(heading);
        card.append(el('div', 'countdown', '--:--:--'));
        const domains = (block.domains || []).length;
        const apps = (block.apps || []).length;
        card.append(el('div', 'meta-line', `${domains} domain(s), ${apps} app(s)`));

        const allowance = allowanceFor(active, byBlock, usedByBlock);
        const kind = allowance.policy && allowance.policy.kind;
        if (kind !== 'none' && !pomodoroDriven) {
            if (active.break_until_unix != null && active.break_until_unix > now) {
                const line = el('div', 'on-break', 'On break — resumes in --:--:--');
                line.dataset.breakUntil = String(active.break_until_unix);
                card.append(line);
            } else {
                card.append(buildBreakRow(active, allowance));
            }
        }
        cards.append(card);
    }
    cards.append(
        el('p', 'note',
           'Active blocks cannot be cancelled. They end automatically when their timer or schedule window closes.'),
    );
    content.replaceChildren(cards);
    tickCountdowns();
}

function scheduleRanOutRefresh() { setTimeout(pollStatus, RAN_OUT_REFRESH_MS); }

export function tickCountdowns() {
    const now = pageNowSecs() + clockOffsetSecs;
    const content = $('status-content');
    let anyCard = false;
    let anyLeft = false;
    for (const card of content.querySelectorAll('.active-banner')) {
        const r = Number(card.dataset.endsAt) - now;
        const countdown = card.querySelector('.countdown');
        if (countdown) setTextWhenChanged(countdown, formatHms(r));
        anyCard = true;
        if (r > 0) anyLeft = true;
    }
    for (const line of content.querySelectorAll('.on-break')) {
        const r = Number(line.dataset.breakUntil) - now;
        if (r > 0) {
            setTextWhenChanged(line, `On break — resumes in ${formatHms(r)}`);
        } else {
            setTextWhenChanged(line, 'Break ending…');
            scheduleRanOutRefresh();
        }
    }
    const pomo = shownPomodoroCountdown();
    if (pomo) {
        const r = Number(pomo.dataset.endsAt) - now;
        setTextWhenChanged(pomo, formatCountdown(r));
        if (r <= 0) scheduleRanOutRefresh();
    }
    if (anyCard && !anyLeft) scheduleRanOutRefresh();
}

export function stopCountdowns() {
    if (countdownTimer !== null) {
        clearInterval(countdownTimer);
        countdownTimer = null;
    }
}

// ---------------------------------------------------------------------------------------------
// Breaks and the challenge dialog

export function buildBreakRow(active, allowance) {
    const policy = allowance.policy || {kind: 'none'};
    const lock = active.lock || active.block.lock || 'normal';
    const left = Math.floor(allowance.remaining_secs / 60);
    const row = el('div', 'break-row');
    row.append(el('span', 'break-budget', allowanceBudgetText(policy)));

    let minutes = null;
    if (policy.kind !== 'rolling_window') {
        minutes = el('input', 'break-min');
        minutes.type = 'number';
        minutes.min = '1';
        minutes.max = String(Math.max(1, left));
        minutes.value = String(Math.min(5, Math.max(1, left)));
        row.append(minutes, el('span', null, 'min'));
    }
    if (lock !== 'normal') {
        row.append(
            el('span', 'break-lock',
               lock === 'password_breaks' ? 'password required' : 'challenge required'));
    }
    let caption = 'Take a break';
    if (lock === 'challenge_breaks')
        caption = 'Take a break…';
    else if (policy.kind === 'rolling_window')
        caption = `Take your ${Math.max(1, left)} min break`;
    const button = el('button', 'break-btn', caption);
    button.type = 'button';
    row.append(button);

    const availability = availabilityText(allowance);
    const leftText = el('span', 'break-left', availability.text);
    row.append(leftText);
    if (availability.exhausted) {
        button.disabled = true;
        if (minutes) minutes.disabled = true;
    }
    row.append(
        el('span', 'break-hint',
           'A break can take up to a minute to take effect in a tab that\'s already open — reload the page if it doesn\'t.'),
    );

    button.addEventListener(
        'click', () => onTakeBreak({active, allowance, lock, button, minutes, leftText}));
    return row;
}

function requestedBreakSecs(policy, allowance, minutesField) {
    if (policy.kind === 'rolling_window') return allowance.remaining_secs;
    let n = parseInt(minutesField ? minutesField.value : '', 10);
    if (!Number.isFinite(n) || n === 0) n = 1;
    return Math.max(1, n) * 60;
}

export async function onTakeBreak({active, allowance, lock, button, minutes, leftText}) {
    const blockId = active.block.id;
    const secs = requestedBreakSecs(allowance.policy || {kind: 'none'}, allowance, minutes);
    if (lock === 'challenge_breaks') {
        openChallengeDialog(blockId, secs);
        return;
    }
    button.disabled = true;
    breakInFlight = true;
    let granted = false;
    try {
        if (lock === 'password_breaks' && !(await ensureUnlocked())) {
            button.disabled = false;
            return;
        }
        try {
            await invokeCommand('take_break', {blockId, secs});
            granted = true;
        } catch (err) {
            leftText.textContent = errorText(err);
            button.disabled = false;
        }
    } finally {
        breakInFlight = false;
    }
    if (granted) refreshStatus();
}

export function openChallengeDialog(blockId, secs) {
    pendingBreak = {blockId, secs};
    clearMsg($('challenge-msg'));
    const dialog = $('challenge-dialog');
    if (!dialog.open) dialog.showModal();
    requestChallenge();
}

export async function requestChallenge() {
    if (!pendingBreak) return;
    const seq = ++challengeRequestSeq;
    const submit = $('challenge-submit');
    const input = $('challenge-input');
    const text = $('challenge-text');
    const msg = $('challenge-msg');
    submit.disabled = true;
    challengeLength = 0;
    input.value = '';
    text.textContent = '';
    setMsg(msg, 'requesting a challenge…');
    let challenge;
    try {
        challenge = await invokeCommand('get_break_challenge', {blockId: pendingBreak.blockId});
    } catch (err) {
        if (seq === challengeRequestSeq) setMsg(msg, errorText(err), 'error');
        return;
    }
    // A later request, or closing the dialog, makes this answer stale.
    if (seq !== challengeRequestSeq || !pendingBreak) return;
    const shown = String(challenge);
    text.textContent = shown;
    challengeLength = charCount(shown);
    clearMsg(msg);
    input.focus();
}

export function closeChallengeDialog() {
    const dialog = $('challenge-dialog');
    challengeRequestSeq++;
    if (dialog.open) dialog.close();
    pendingBreak = null;
    challengeLength = 0;
    $('challenge-input').value = '';
    $('challenge-text').textContent = '';
}

function onChallengeInput() {
    const typed = charCount($('challenge-input').value.trim());
    $('challenge-submit').disabled = !(challengeLength !== 0 && typed === challengeLength);
}

export async function submitChallenge(event) {
    event.preventDefault();
    if (!pendingBreak) return;
    const submit = $('challenge-submit');
    if (submit.disabled) return;
    const msg = $('challenge-msg');
    const {blockId, secs} = pendingBreak;
    clearMsg(msg);
    submit.disabled = true;
    breakInFlight = true;
    let granted = false;
    try {
        await invokeCommand('take_break', {blockId, secs, challenge: $('challenge-input').value});
        granted = true;
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        submit.disabled = false;
    } finally {
        breakInFlight = false;
    }
    if (granted) {
        closeChallengeDialog();
        refreshStatus();
    }
}

function wireChallengeDialog() {
    const dialog = $('challenge-dialog');
    const input = $('challenge-input');
    $('challenge-form').addEventListener('submit', submitChallenge);
    input.addEventListener('input', onChallengeInput);
    input.addEventListener('paste', (e) => e.preventDefault());
    input.addEventListener('drop', (e) => e.preventDefault());
    $('challenge-new').addEventListener('click', () => requestChallenge());
    $('challenge-cancel').addEventListener('click', () => closeChallengeDialog());
    dialog.addEventListener('cancel', (e) => {
        e.preventDefault();
        closeChallengeDialog();
    });
    // The browser may close a dialog on Escape without a cancelable event; forget the break then
    // too.
    dialog.addEventListener('close', () => {
        if (pendingBreak) closeChallengeDialog();
    });
    const text = $('challenge-text');
    text.addEventListener('copy', (e) => e.preventDefault());
    text.addEventListener('selectstart', (e) => e.preventDefault());
}

// ---------------------------------------------------------------------------------------------
// Health notices and version banner

const browserLabels = {
    firefox: 'Firefox',
    'firefox-flatpak': 'Firefox (Flatpak)',
    'mullvad-browser': 'Mullvad Browser',
    chromium: 'Chromium',
    'chromium-snap': 'Chromium (snap)',
    chrome: 'Google Chrome',
    brave: 'Brave',
};

function browserName(id) {
    return Object.prototype.hasOwnProperty.call(browserLabels, id) ? browserLabels[id] : id;
}

export function joinNames(names) {
    if (names.length <= 1) return names.join('');
    return `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// The notice and banner texts stay one line each, as the user reads them.
// clang-format off
export function healthNotices(s) {
    const h = healthOf(s);
    if (!h.daemon_version) return [];
    const domains = (s.active || []).some((a) => ((a.block && a.block.domains) || []).length > 0);
    const errors = [];
    const warns = [];
    const infos = [];
    const policies = h.browser_policies || [];
    const failedPolicies = policies.filter((p) => p.state && p.state.kind === 'failed');

    if (h.last_error != null) {
        errors.push(domains
            ? `Website blocking may not be enforced: the /etc/hosts change could not be applied (${h.last_error}). The daemon retries every second; see journalctl -u wrenmoored`
            : `The last /etc/hosts change could not be applied (${h.last_error}) — previously blocked sites may still be blocked. The daemon retries every second; see journalctl -u wrenmoored`);
    }
    if (h.nft && h.nft.kind === 'failed' && domains) {
        errors.push(`Active blocks can be bypassed: DoH protection (nftables) failed — ${h.nft.reason}. Browsers using DNS-over-HTTPS (Firefox, Mullvad Browser) may still reach blocked sites.`);
    }

    if (h.hosts && h.hosts.kind === 'unlocked') {
        warns.push(`Tamper protection off: /etc/hosts is not locked (${h.hosts.reason}). Blocking still works, but the file can be edited while a block is active.`);
    }
    if (h.nft && h.nft.kind === 'stale_table') {
        warns.push(`The DoH block table could not be removed after the last block (${h.nft.reason}) — DNS-over-HTTPS resolvers stay blocked (Mullvad Browser loses DNS). The daemon retries every 30 s; to remove it now: sudo nft delete table inet wrenmoore_doh`);
    }
    for (const p of failedPolicies) {
        const name = browserName(p.browser);
        const advice = {
            not_json: `Fix or remove ${p.path}; Wrenmoore retries every minute.`,
            symlink: `Replace ${p.path} with a real file or add DNSOverHTTPS there yourself.`,
            io: 'Wrenmoore retries every minute.',
        }[p.state.fail_kind];
        if (advice !== undefined) {
            warns.push(`${name}: DoH policy not installed (${p.state.reason}). ${name} may bypass blocks via DNS-over-HTTPS. ${advice}`);
        }
    }
    const notes = h.startup_notes || [];
    if (notes.length > 0) {
        warns.push(`${notes.length} stored block entries were changed or dropped when the daemon started (invalid domains or app matchers from an older version). Details: journalctl -u wrenmoored | grep sanitized`);
    }

    for (const p of failedPolicies) {
        const name = browserName(p.browser);
        if (p.state.fail_kind === 'unsupported') {
            infos.push(`${name} is present but not covered (${p.state.reason}). DoH may bypass blocks in it — see README → Known limits.`);
        } else if (p.state.fail_kind === 'read_only_fs') {
            infos.push(`Cannot write ${p.path}: read-only filesystem. DoH may bypass blocks in ${name}; not fixable on this system layout.`);
        }
    }
    const recent = [];
    let latest = null;
    for (const p of policies) {
        const kind = p.state && p.state.kind;
        if ((kind === 'written' || kind === 'merged') && s.now_unix - p.since_unix < RECENT_POLICY_SECS) {
            recent.push(browserName(p.browser));
            if (latest === null || p.since_unix > latest) latest = p.since_unix;
        }
    }
    if (recent.length > 0) {
        infos.push(`Wrenmoore switched DNS-over-HTTPS off in ${joinNames(recent)} through a system policy so blocks apply there (they will say 'managed by your organization'). Restart Firefox-based browsers once if they were open before ${formatClockTime(latest)}.`);
    }
    if (h.proxy === 'degraded' && s.settings && s.settings.instant_breaks === true) {
        infos.push(instantBreaksDegradedText);
    }

    return [
        ...errors.map((text) => ({level: 'error', text})),
        ...warns.map((text) => ({level: 'warn', text})),
        ...infos.map((text) => ({level: 'info', text})),
    ];
}
// clang-format on

export function renderHealthBanner(list) {
    const key = list.map((n) => `${n.level}\0${n.text}`).join('');
    if (key === lastHealthKey) return;
    lastHealthKey = key;
    const banner = $('health-banner');
    banner.replaceChildren(...list.map((n) => el('p', `health-notice ${n.level}`, n.text)));
    banner.hidden = list.length === 0;
}

export function offersDownload(v, image, installKind) {
    return v.kind === 'gui_outdated' && image && installKind !== 'package';
}

// clang-format off
export function updateBannerText(v, image, installKind) {
    const older = v.from == null
        ? `The installed Wrenmoore service predates version reporting and is older than this app (${v.to})`
        : `The Wrenmoore service (${v.from}) is older than this app (${v.to})`;
    const newer = `The Wrenmoore service (${v.daemon}) is newer than this app (${v.gui})`;
    switch (v.kind) {
        case 'update_service':
            return `${older}. Update the service so both match — you'll be asked to authorize with your password. Active blocks stay enforced across the restart; settings relock, and a pending break challenge is lost.`;
        case 'package_manager':
            return `${older}. It was installed by your package manager — update the wrenmoore package (rpm/deb/AUR) to ${v.to}; this app cannot replace a packaged service.`;
        case 'both_installs':
            return `${older}. wrenmoored is installed twice — by a package (/usr/bin/wrenmoored) and locally (/usr/local/bin/wrenmoored) — and the installer will not run over a package install: remove one of the two (the package with your package manager), then update the other.`;
        case 'manual':
            if (v.from == null || installKind === 'local') {
                return `${older}. Update it the way it was installed: ./packaging/upgrade.sh from a source checkout, your package manager, or the newer AppImage, which offers the update on this tab.`;
            }
            return `${older} and is not at a location this app can update. Update it the way it was installed.`;
        case 'gui_outdated':
            if (installKind === 'package') {
                return `${newer}. Launch the Wrenmoore that came with the package instead of this ${image ? 'AppImage' : 'build'}.`;
            }
            if (offersDownload(v, image, installKind)) {
                return `${newer}. Download the latest AppImage from ${downloadPageUrl}.`;
            }
            if (installKind === 'local') {
                return `${newer} — quit and relaunch Wrenmoore; if this notice stays, ./packaging/upgrade.sh from the checkout rebuilds both.`;
            }
            return `${newer} — quit and relaunch Wrenmoore; if this notice stays, update the app the way it was installed.`;
        default:
            return '';
    }
}
// clang-format on

export function renderUpdateBanner(v, installKind) {
    if (serviceBusy || Date.now() < updateBannerHoldUntil) return;
    if (v.kind === 'up_to_date') {
        hideUpdateBanner();
        return;
    }
    const image = !!(appEnv && appEnv.appimage);
    const text = updateBannerText(v, image, installKind);
    const key = `${v.kind}\0${text}`;
    if (key === lastUpdateBannerKey) return;
    lastUpdateBannerKey = key;
    const banner = $('update-banner');
    $('update-text').textContent = text;
    banner.className =
        v.kind === 'gui_outdated' ? 'lock-state update-banner locked' : 'lock-state update-banner';
    const action = $('update-action');
    if (v.kind === 'update_service') {
        action.textContent = `Update system service to ${v.to}`;
        action.hidden = false;
        action.disabled = false;
        serviceUpdateTarget = v.to;
    } else {
        action.textContent = 'Update system service';
        action.hidden = true;
        serviceUpdateTarget = '';
    }
    $('update-download').hidden = !offersDownload(v, image, installKind);
    clearMsg($('update-msg'));
    banner.hidden = false;
}

export function hideUpdateBanner() {
    const banner = $('update-banner');
    if (banner.hidden && lastUpdateBannerKey === '') return;
    lastUpdateBannerKey = '';
    serviceUpdateTarget = '';
    banner.hidden = true;
    $('update-action').hidden = true;
    $('update-download').hidden = true;
    clearMsg($('update-msg'));
}

async function openDownloadPage() {
    const msg = $('update-msg');
    clearMsg(msg);
    try {
        await invokeCommand('open_url', {url: downloadPageUrl});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
    }
}

export async function runServiceUpdate() {
    if (serviceBusy) return;
    serviceBusy = true;
    const action = $('update-action');
    const msg = $('update-msg');
    action.disabled = true;
    const target = serviceUpdateTarget;
    try {
        const outcome = await runServiceInstall(
            (text, isError) => setMsg(msg, text, isError ? 'error' : null), SERVICE_UPDATE_WAIT_MS);
        if (outcome === 'ok') {
            setMsg(msg, `Service updated to ${target}.`);
            action.hidden = true;
            updateBannerHoldUntil = Date.now() + UPDATE_BANNER_HOLD_MS;
            lastUpdateBannerKey = '';
        } else if (outcome === 'denied') {
            setMsg(
                msg,
                'The service restarted, but this login is not allowed to talk to it — log out and back in.',
                'error');
        } else if (outcome === 'timeout') {
            setMsg(
                msg,
                'The service was updated but isn\'t answering yet. It may still be starting — this notice clears by itself once it is reachable.',
                'error',
            );
            action.disabled = false;
            updateBannerHoldUntil = Date.now() + UPDATE_BANNER_HOLD_MS;
        } else {
            action.disabled = false;
        }
    } finally {
        serviceBusy = false;
    }
}

// ---------------------------------------------------------------------------------------------
// First-run and service dialogs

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

export function showFirstRun(mode) {
    const spec = firstRunModes[mode];
    const env = envFacts(appEnv);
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

export function offerFirstRun(err) {
    if (serviceBusy || $('service-remove-dialog').open) return;
    const mode = firstRunModeFor(String(err), appEnv, serviceRemoved);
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
        appEnv = await invokeCommand('app_env');
    } catch {
        // keep the environment we had
    }
    updateServiceSection();
    report('Service installed — waiting for it to start…', false);
    return waitForService(limitMs);
}

async function installFromFirstRun() {
    if (serviceBusy) return;
    serviceBusy = true;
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
            refreshStatus();
            if (tabShown('settings')) refreshSettings();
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
        serviceBusy = false;
    }
}

async function retryFirstRun() {
    const msg = $('firstrun-msg');
    setMsg(msg, 'Checking…');
    await refreshStatus();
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
    $('service-section').hidden = !serviceRemovalOffered(appEnv);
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
    if (serviceBusy) return;
    if (!(await ensureUnlocked())) return;
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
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
    if (serviceBusy) return;
    serviceBusy = true;
    serviceRemoving = true;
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
        serviceBusy = false;
        serviceRemoving = false;
        return;
    }
    serviceRemoved = true;
    try {
        appEnv = await invokeCommand('app_env');
    } catch {
        if (appEnv) appEnv = {...appEnv, local_daemon: false};
    }
    $('service-remove-dialog').close();
    updateServiceSection();
    showFirstRun('removed');
    serviceBusy = false;
    serviceRemoving = false;
    refreshStatus();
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

function wireServiceDialogs() {
    holdAgainstEscape($('firstrun-dialog'), () => true);
    $('firstrun-action').addEventListener('click', onFirstRunAction);
    $('firstrun-secondary').addEventListener('click', () => installFromFirstRun());

    const remove = $('service-remove-dialog');
    holdAgainstEscape(remove, () => serviceRemoving);
    $('service-remove').addEventListener('click', offerServiceRemoval);
    $('service-remove-cancel').addEventListener('click', () => remove.close());
    $('service-remove-confirm').addEventListener('click', confirmServiceRemoval);
}

// ---------------------------------------------------------------------------------------------
// Block editor

export function parseAppLines(text) {
    const matchers = [];
    for (const raw of text.split('\n')) {
        const line = raw.trim();
        if (!line) continue;
        if (line.startsWith('cmdline:'))
            matchers.push({kind: 'cmdline', contains: line.slice('cmdline:'.length)});
        else if (line.startsWith('/'))
            matchers.push({kind: 'exe_path', path: line});
        else
            matchers.push({kind: 'basename', name: line});
    }
    return matchers;
}

function parseDomains(text) { return text.split(/[\s,]+/).filter((piece) => piece.length > 0); }

function minutesField(input) {
    if (!input || input.value === '') return 0;
    const n = Math.floor(Number(input.value));
    return Number.isFinite(n) ? Math.max(0, n) : 0;
}

export function readAllowancePolicy(form) {
    const secs = minutesField(field(form, 'allowance_minutes')) * 60;
    switch (field(form, 'allowance_kind').value) {
        case 'per_day':
            return {kind: 'per_day', secs};
        case 'rolling_window':
            return {
                kind: 'rolling_window',
                secs,
                window_secs: minutesField(field(form, 'window_minutes')) * 60
            };
        case 'per_break':
            return {kind: 'per_break', secs};
        default:
            return {kind: 'none'};
    }
}

export function toggleAllowanceFields(form) {
    const kind = field(form, 'allowance_kind').value;
    showAllowanceField(form, form.querySelector('.allow-secs'), kind !== 'none');
    showAllowanceField(form, form.querySelector('.allow-window'), kind === 'rolling_window');
}

// A hidden minutes field is disabled too, so that the browser does not hold up the form over a
// value the user cannot see; a frozen form (an active block's) keeps every control disabled.
function showAllowanceField(form, label, shown) {
    if (!label) return;
    label.hidden = !shown;
    for (const input of label.querySelectorAll('input'))
        input.disabled = !shown || form.dataset.frozen === 'true';
}

const roundedMinutes = (secs) => Math.max(1, Math.round(secs / 60));

export function fillAllowanceFields(form, policy) {
    field(form, 'allowance_kind').value = policy.kind;
    if (policy.kind !== 'none') {
        field(form, 'allowance_minutes').value = String(roundedMinutes(policy.secs));
        if (policy.kind === 'rolling_window')
            field(form, 'window_minutes').value = String(roundedMinutes(policy.window_secs));
    }
    toggleAllowanceFields(form);
}

export function blockFromForm(form, id) {
    const allowance = readAllowancePolicy(form);
    return {
        id,
        name: field(form, 'name').value.trim(),
        domains: parseDomains(field(form, 'domains').value),
        apps: parseAppLines(field(form, 'apps').value),
        allowance_secs_per_day: allowance.kind === 'none' ? 0 : allowance.secs,
        allowance,
        lock: field(form, 'lock').value || 'normal',
    };
}

function blockFields() { return $('block-fields').content.cloneNode(true); }

export async function refreshLockWarning() {
    const form = $('new-block-form');
    const warn = $('lock-warn');
    if (field(form, 'lock').value !== 'password_breaks') {
        warn.hidden = true;
        return;
    }
    let shown = false;
    try {
        shown = !(await invokeCommand('get_status')).password_set;
    } catch {
        shown = false;
    }
    // The choice may have moved on while the status was read.
    if (field(form, 'lock').value !== 'password_breaks') shown = false;
    setMsg(
        warn,
        'No settings password is set — set one in Settings first, or this lock has no key and every break on this block will simply be refused.',
        'warn',
    );
    warn.hidden = !shown;
}

export async function submitNewBlock(event) {
    event.preventDefault();
    const form = $('new-block-form');
    const msg = $('new-block-msg');
    const save = form.querySelector('button[type=submit]');
    clearMsg(msg);
    const block = blockFromForm(form, 0);
    if (!block.name) {
        setMsg(msg, 'name is required', 'error');
        return;
    }
    save.disabled = true;
    try {
        if (!(await ensureUnlocked())) return;
        const id = await invokeCommand('add_block', {block});
        setMsg(msg, `saved (id ${id})`);
        form.reset();
        toggleAllowanceFields(form);
        refreshLockWarning();
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
    } finally {
        save.disabled = false;
    }
}

function wireNewBlockForm() {
    const form = $('new-block-form');
    form.insertBefore(blockFields(), $('lock-warn'));
    field(form, 'lock').addEventListener('change', () => refreshLockWarning());
    field(form, 'allowance_kind').addEventListener('change', () => toggleAllowanceFields(form));
    toggleAllowanceFields(form);
    form.addEventListener('submit', submitNewBlock);
}

// ---------------------------------------------------------------------------------------------
// Block list

const lockSuffixes = {
    normal: '',
    password_breaks: ' · password-locked breaks',
    challenge_breaks: ' · challenge-locked breaks',
};

export function effectiveAllowance(block) {
    if (block.allowance != null) return block.allowance;
    if (block.allowance_secs_per_day > 0)
        return {kind: 'per_day', secs: block.allowance_secs_per_day};
    return {kind: 'none'};
}

export function allowanceSummary(policy) {
    switch (policy && policy.kind) {
        case 'per_day':
            return ` · break allowance ${wholeMinutes(policy.secs)} min/day`;
        case 'rolling_window': {
            const window = formatWindow(policy.window_secs);
            return ` · break allowance ${wholeMinutes(policy.secs)} min per rolling ${window}`;
        }
        case 'per_break':
            return ` · breaks of ${wholeMinutes(policy.secs)} min, uncapped`;
        default:
            return '';
    }
}

export function rollingAvailability(entry) {
    if (!entry || !entry.policy || entry.policy.kind !== 'rolling_window') return '';
    if (!(entry.remaining_secs < entry.budget_secs)) return '';
    const avail = Math.floor(entry.remaining_secs / 60);
    const back = Math.max(1, Math.round((entry.next_free_secs || 0) / 60));
    const hasNext = entry.next_free_unix != null;
    const at = hasNext ? ` at ${formatClockTime(entry.next_free_unix)}` : '';
    if (avail <= 0)
        return hasNext ? ` · none available — ${back} min returns${at}` :
                         ' · none available right now';
    return ` · ${avail} min available now` + (hasNext ? ` · +${back} min${at}` : '');
}

export function scheduleCountText(schedules) {
    const n = schedules.length;
    const disabled = schedules.filter((s) => !s.enabled).length;
    return `${n} ${n === 1 ? 'schedule' : 'schedules'}` +
        (disabled > 0 ? ` (${disabled} disabled)` : '');
}

function matcherText(m) {
    if (m.kind === 'exe_path') return m.path;
    if (m.kind === 'basename') return m.name;
    if (m.kind === 'cmdline') return `cmdline:${m.contains}`;
    return '';
}

function blockSummary(block, entry) {
    const domains = block.domains || [];
    const apps = block.apps || [];
    const items = [...domains, ...apps.map(matcherText)];
    return (
        `${domains.length} domain(s), ${apps.length} app(s)` +
        allowanceSummary(effectiveAllowance(block)) + rollingAvailability(entry) +
        (lockSuffixes[block.lock] || '') + ` — ${items.length > 0 ? items.join(', ') : '(empty)'}`);
}

function button(text, className) {
    const b = el('button', className, text);
    b.type = 'button';
    return b;
}

export function renderBlockCard(block, active, schedules, entry) {
    const card = el('li', 'block-card');
    card.append(el('h3', null, block.name));
    card.append(el('p', 'meta', blockSummary(block, entry)));

    const msg = $('list-msg');
    const row = el('div', 'row');
    const duration = el('input', 'duration');
    duration.type = 'number';
    duration.min = '1';
    duration.value = '30';
    const start = button('Start', 'start');
    const del = button('Delete', 'danger');
    const count =
        el('span', 'sched-count', schedules.length > 0 ? `· ${scheduleCountText(schedules)}` : '');
    row.append(duration, el('span', null, 'min'), start, del, count);
    card.append(row);

    start.addEventListener('click', async () => {
        let minutes = parseInt(duration.value, 10);
        if (!Number.isFinite(minutes) || minutes === 0) minutes = 30;
        minutes = Math.max(1, minutes);
        clearMsgStyle(msg);
        start.disabled = true;
        try {
            await invokeCommand('start_block', {id: block.id, durationSecs: minutes * 60});
            setMsg(msg, `started for ${minutes} minute(s)`);
            refreshStatus();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        } finally {
            start.disabled = false;
        }
    });
    del.addEventListener('click', async () => {
        clearMsgStyle(msg);
        if (!(await ensureUnlocked())) return;
        try {
            await invokeCommand('delete_block', {id: block.id});
            refreshBlockList();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        }
    });

    card.append(buildEditDisclosure(block, active));
    card.append(buildSchedulesDisclosure(block, schedules));
    return card;
}

function buildEditDisclosure(block, active) {
    const details = el('details');
    details.append(el('summary', null, 'Edit'));
    const form = el('form', 'edit-block-form');
    const note = el(
        'p',
        'edit-active-note msg warn',
        'This block is running. Editing is disabled until it ends — the daemon refuses changes to an active block so a running block\'s allowance and lock cannot be softened mid-flight.',
    );
    note.hidden = true;
    form.append(note, blockFields());
    const save = el('button', null, 'Save changes');
    save.type = 'submit';
    const editMsg = el('p', 'msg edit-msg');
    form.append(save, editMsg);

    field(form, 'name').value = block.name;
    field(form, 'domains').value = (block.domains || []).join('\n');
    field(form, 'apps').value = (block.apps || []).map(matcherText).join('\n');
    field(form, 'lock').value = block.lock;
    fillAllowanceFields(form, effectiveAllowance(block));
    field(form, 'allowance_kind').addEventListener('change', () => toggleAllowanceFields(form));

    if (active) {
        note.hidden = false;
        form.dataset.frozen = 'true';
        for (const control of form.querySelectorAll('input, textarea, select, button'))
            control.disabled = true;
    }

    form.addEventListener('submit', async (event) => {
        event.preventDefault();
        clearMsg(editMsg);
        const edited = blockFromForm(form, block.id);
        if (!edited.name) {
            setMsg(editMsg, 'name is required', 'error');
            return;
        }
        save.disabled = true;
        try {
            if (!(await ensureUnlocked())) return;
            await invokeCommand('update_block', {block: edited});
            refreshBlockList();
        } catch (err) {
            setMsg(editMsg, errorText(err), 'error');
        } finally {
            save.disabled = false;
        }
    });
    details.append(form);
    return details;
}

function buildSchedulesDisclosure(block, schedules) {
    const details = el('details');
    details.append(el('summary', 'sched-summary', `Schedules (${schedules.length})`));
    const list = el('ul', 'sched-list');
    if (schedules.length === 0) {
        list.append(el('li', 'empty', 'No schedules for this block yet.'));
    } else {
        const grid = buildWeekGrid(schedules, {
            hourPx: 12,
            fitHours: true,
            showNow: true,
            blockName: () => block.name,
            windowLabel: (_schedule, _name, range) => range,
        });
        grid.classList.add('week-mini');
        details.append(grid);
        for (const s of schedules)
            list.append(renderScheduleRow(s));
    }
    details.append(list);
    const add = button('+ Add schedule', 'ghost');
    add.addEventListener(
        'click', () => openScheduleDialog({mode: 'add', blockId: block.id}, block.name));
    details.append(add);
    return details;
}

function scheduleDaysText(days) {
    const labels = [];
    for (let d = 0; d < 7; d++)
        if (days & (1 << d)) labels.push(weekdayLabels[d]);
    return labels.length > 0 ? labels.join(', ') : 'no days';
}

export function renderScheduleRow(s) {
    const item = el('li', s.enabled ? 'block-card' : 'block-card disabled');
    item.append(el('h4', null, s.enabled ? s.name : `${s.name}  (disabled)`));
    const end = s.start_minute + s.duration_minutes;
    const range =
        `${formatMinuteOfDay(s.start_minute)}–${pad2(Math.floor(end / 60) % 24)}:${pad2(end % 60)}`;
    item.append(el('p', 'meta', `${scheduleDaysText(s.days)} · ${range}`));

    const msg = $('list-msg');
    const row = el('div', 'row');
    const edit = button('Edit', 'ghost');
    const toggle = button(s.enabled ? 'Disable' : 'Enable', 'ghost');
    const del = button('Delete', 'ghost danger');
    row.append(edit, toggle, del);
    item.append(row);

    edit.addEventListener('click', () => openScheduleDialog({mode: 'edit', sched: s}));
    toggle.addEventListener('click', async () => {
        clearMsgStyle(msg);
        if (!(await ensureUnlocked())) return;
        try {
            await invokeCommand('update_schedule', {schedule: {...s, enabled: !s.enabled}});
            refreshBlockList();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        }
    });
    del.addEventListener('click', async () => {
        clearMsgStyle(msg);
        if (!(await ensureUnlocked())) return;
        try {
            await invokeCommand('delete_schedule', {id: s.id});
            refreshBlockList();
        } catch (err) {
            setMsg(msg, errorText(err), 'error');
        }
    });
    return item;
}

export async function refreshBlockList() {
    const seq = ++blockListSeq;
    const list = $('block-list');
    const msg = $('list-msg');
    clearMsg(msg);
    list.replaceChildren();
    const [blocks, status, schedules] = await Promise.allSettled([
        invokeCommand('list_blocks'),
        invokeCommand('get_status'),
        invokeCommand('list_schedules'),
    ]);
    if (seq !== blockListSeq) return;
    list.replaceChildren();
    for (const reply of [blocks, schedules]) {
        if (reply.status === 'rejected') {
            setMsg(msg, errorText(reply.reason), 'error');
            return;
        }
    }
    let activeIds = new Set();
    let entries = new Map();
    if (status.status === 'rejected') {
        setMsg(
            msg,
            `Live status could not be read (${errorText(status.reason)}) — ` +
                'which blocks are active and their remaining allowance are unknown; ' +
                'cards show saved configuration only.',
            'warn',
        );
    } else {
        activeIds = new Set((status.value.active || []).map((a) => a.block.id));
        entries = new Map((status.value.allowance || []).map((a) => [a.block_id, a]));
    }
    if (blocks.value.length === 0) {
        list.append(el('li', 'empty', 'No saved blocks yet. Create one in "New block".'));
        return;
    }
    for (const block of blocks.value) {
        const own = schedules.value.filter((s) => s.block_id === block.id);
        list.append(renderBlockCard(block, activeIds.has(block.id), own, entries.get(block.id)));
    }
}

// ---------------------------------------------------------------------------------------------
// Schedule dialog

export const weekdayLabels = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

export function openScheduleDialog(intent, blockName) {
    const form = $('schedule-form');
    const title = $('schedule-dialog-title');
    const blockLine = $('schedule-dialog-block');
    scheduleIntent = intent;
    form.reset();
    clearMsg($('schedule-msg'));
    const name = field(form, 'name');
    if (intent.mode === 'edit') {
        const s = intent.sched;
        title.textContent = 'Edit schedule';
        blockLine.textContent = '';
        blockLine.hidden = true;
        name.value = s.name;
        for (const box of form.querySelectorAll('input[name=day]'))
            box.checked = ((s.days >> Number(box.value)) & 1) === 1;
        field(form, 'start_time').value = formatMinuteOfDay(s.start_minute);
        field(form, 'duration_hours').value =
            String(Math.round((s.duration_minutes / 60) * 100) / 100);
        field(form, 'enabled').checked = !!s.enabled;
    } else {
        title.textContent = 'New schedule';
        if (blockName) {
            blockLine.textContent = `Block: ${blockName}`;
            blockLine.hidden = false;
            name.value = blockName;
        } else {
            blockLine.textContent = '';
            blockLine.hidden = true;
        }
    }
    const dialog = $('schedule-dialog');
    if (!dialog.open) dialog.showModal();
    name.focus();
    name.select();
}

export function closeScheduleDialog() {
    scheduleIntent = null;
    const dialog = $('schedule-dialog');
    if (dialog.open) dialog.close();
}

function readInt(text) {
    const n = parseInt(text, 10);
    return Number.isFinite(n) ? n : 0;
}

function scheduleFromForm(form, intent) {
    const [hours, minutes] = (field(form, 'start_time').value || '00:00').split(':');
    const durationText = field(form, 'duration_hours').value;
    const durationHours = durationText === '' ? 0 : Number(durationText) || 0;
    let days = 0;
    for (const box of form.querySelectorAll('input[name=day]'))
        if (box.checked) days += 2 ** Number(box.value);
    const editing = intent.mode === 'edit';
    return {
        id: editing ? intent.sched.id : 0,
        name: field(form, 'name').value.trim(),
        block_id: editing ? intent.sched.block_id : intent.blockId,
        days,
        start_minute: readInt(hours) * 60 + readInt(minutes),
        duration_minutes: Math.round(durationHours * 60),
        enabled: field(form, 'enabled').checked,
    };
}

export async function submitSchedule(event) {
    event.preventDefault();
    const intent = scheduleIntent;
    if (!intent) return;
    const form = $('schedule-form');
    const msg = $('schedule-msg');
    const save = form.querySelector('button[type=submit]');
    clearMsg(msg);
    const schedule = scheduleFromForm(form, intent);
    save.disabled = true;
    try {
        if (!(await ensureUnlocked())) return;
        await invokeCommand(
            intent.mode === 'edit' ? 'update_schedule' : 'add_schedule', {schedule});
        closeScheduleDialog();
        refreshScheduleViews();
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
    } finally {
        save.disabled = false;
    }
}

export function refreshScheduleViews() {
    refreshBlockList();
    refreshWeekView();
}

function wireScheduleDialog() {
    const dialog = $('schedule-dialog');
    $('schedule-form').addEventListener('submit', submitSchedule);
    $('schedule-cancel').addEventListener('click', () => closeScheduleDialog());
    dialog.addEventListener('cancel', (e) => {
        e.preventDefault();
        closeScheduleDialog();
    });
    dialog.addEventListener('close', () => {
        scheduleIntent = null;
    });
}

// ---------------------------------------------------------------------------------------------
// Week view

export const weekOrder = [1, 2, 3, 4, 5, 6, 0];

export const weekPalette = [
    {fill: '#cfe3ff', text: '#0b2a5b'},
    {fill: '#cdefd6', text: '#0e3d20'},
    {fill: '#ffe6b3', text: '#5a3d00'},
    {fill: '#ffd6e7', text: '#5c1236'},
    {fill: '#e2d5f8', text: '#331457'},
    {fill: '#c9eef0', text: '#06393d'},
    {fill: '#ffd9c2', text: '#5a2405'},
    {fill: '#e4f0b8', text: '#35400a'},
];

function paletteFor(blockId) { return weekPalette[blockId % 8]; }

const percent = (x) => `${x * 100}%`;

// The hours a grid shows: the whole day, or with `fitHours` only the three-hour steps that the
// schedules reach into, so a small grid is as tall as its windows need.
function weekHourRange(schedules, fitHours) {
    const drawn = schedules.filter((s) => s.days & 0x7f);
    if (!fitHours || drawn.length === 0) return {from: 0, to: 24};
    const first = Math.min(...drawn.map((s) => s.start_minute));
    const last = Math.max(...drawn.map((s) => s.start_minute + s.duration_minutes));
    const from = Math.max(0, Math.floor(first / 180) * 3);
    const to = Math.min(24, Math.max(from + 3, Math.ceil(last / 180) * 3));
    return {from, to};
}

export function buildWeekGrid(schedules, options) {
    const hourPx = options.hourPx ?? 22;
    const showNow = options.showNow ?? true;
    const hours = weekHourRange(schedules, options.fitHours);
    const spanMinutes = (hours.to - hours.from) * 60;
    const at = (minute) => (minute - hours.from * 60) / spanMinutes;
    const scroll = el('div', 'week-scroll');
    scroll.style.setProperty('--week-hour', `${hourPx}px`);
    if (options.fitHours) scroll.style.setProperty('--week-span', String(hours.to - hours.from));
    const grid = el('div', 'week-grid');
    scroll.append(grid);

    grid.append(el('div', 'week-corner'));
    for (const d of weekOrder)
        grid.append(el('div', 'week-head', weekdayLabels[d]));

    const axis = el('div', 'week-axis');
    const lastLabel = options.fitHours ? hours.to : 21;
    for (let h = hours.from; h <= lastLabel; h += 3) {
        const label = el('div', 'week-hour', pad2(h));
        label.style.top = percent(at(h * 60));
        axis.append(label);
    }
    grid.append(axis);

    const now = new Date();
    const nowMinute = now.getHours() * 60 + now.getMinutes();
    for (const d of weekOrder) {
        const column = el('div', 'week-day');
        const ofDay = schedules.filter((s) => (s.days >> d) & 1)
                          .sort((a, b) => a.start_minute - b.start_minute);
        const laneEnds = [];
        const lanesOf = ofDay.map((s) => {
            const end = s.start_minute + s.duration_minutes;
            let lane = laneEnds.findIndex((laneEnd) => laneEnd <= s.start_minute);
            if (lane === -1) {
                lane = laneEnds.length;
                laneEnds.push(end);
            } else {
                laneEnds[lane] = end;
            }
            return lane;
        });
        const lanes = Math.max(1, laneEnds.length);
        ofDay.forEach((s, i) => {
            const name = options.blockName(s.block_id);
            const from = formatMinuteOfDay(s.start_minute);
            const to = formatMinuteOfDay(s.start_minute + s.duration_minutes);
            const range = `${from}–${to}`;
            const label =
                options.windowLabel ? options.windowLabel(s, name, range) : `${name} ${range}`;
            const win =
                el('div', s.enabled ? 'week-window' : 'week-window disabled',
                   s.enabled ? label : `${label} (off)`);
            const colours = paletteFor(s.block_id);
            win.style.top = percent(at(s.start_minute));
            win.style.height = percent(s.duration_minutes / spanMinutes);
            win.style.left = percent(lanesOf[i] / lanes);
            win.style.width = percent(1 / lanes);
            win.style.background = colours.fill;
            win.style.color = colours.text;
            win.title =
                `${name} · ${weekdayLabels[d]} · ${range}` + (s.enabled ? '' : ' (disabled)');
            win.addEventListener('click', () => openScheduleDialog({mode: 'edit', sched: s}));
            column.append(win);
        });
        const nowInRange = nowMinute >= hours.from * 60 && nowMinute <= hours.to * 60;
        if (showNow && d === now.getDay() && nowInRange) {
            const line = el('div', 'week-now');
            line.style.top = percent(at(nowMinute));
            line.title = `Now — ${formatMinuteOfDay(nowMinute)}`;
            column.append(line);
        }
        grid.append(column);
    }
    return scroll;
}

export async function refreshWeekView() {
    const seq = ++weekViewSeq;
    const content = $('week-content');
    content.replaceChildren();
    const [blocks, schedules] =
        await Promise.allSettled([invokeCommand('list_blocks'), invokeCommand('list_schedules')]);
    if (seq !== weekViewSeq) return;
    content.replaceChildren();
    for (const reply of [blocks, schedules]) {
        if (reply.status === 'rejected') {
            content.append(el('p', 'msg error', errorText(reply.reason)));
            return;
        }
    }
    if (schedules.value.length === 0) {
        content.append(emptyNote('No schedules yet — add one from a block\'s card.'));
        return;
    }
    const names = new Map(blocks.value.map((b) => [b.id, b.name]));
    const grid = buildWeekGrid(schedules.value, {
        blockName: (id) => (names.has(id) ? names.get(id) : `#${id}`),
    });
    const legend = el('div', 'week-legend');
    for (const block of blocks.value) {
        if (!schedules.value.some((s) => s.block_id === block.id && (s.days & 0x7f) !== 0))
            continue;
        const chip = el('span', 'week-legend-chip');
        const swatch = el('span', 'week-legend-swatch');
        swatch.style.background = paletteFor(block.id).fill;
        chip.append(swatch, document.createTextNode(block.name));
        legend.append(chip);
    }
    content.append(grid, legend);
}

// ---------------------------------------------------------------------------------------------
// Unlock gate and password

export async function ensureUnlocked() {
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch {
        return true;
    }
    if (!s.password_set || s.unlocked) return true;
    return openUnlockDialog();
}

export function openUnlockDialog() {
    if (pendingUnlock) return pendingUnlock.promise;
    let settle;
    const promise = new Promise((resolve) => {
        settle = resolve;
    });
    pendingUnlock = {promise, settle};
    const form = $('unlock-form');
    field(form, 'password').value = '';
    clearMsg($('unlock-msg'));
    $('unlock-dialog').showModal();
    field(form, 'password').focus();
    return promise;
}

export function settleUnlock(outcome) {
    const dialog = $('unlock-dialog');
    if (dialog.open) dialog.close();
    if (!pendingUnlock) return;
    const {settle} = pendingUnlock;
    pendingUnlock = null;
    settle(outcome);
}

export async function submitUnlock(event) {
    event.preventDefault();
    const pending = pendingUnlock;
    const password = field($('unlock-form'), 'password').value;
    const msg = $('unlock-msg');
    clearMsgStyle(msg);
    try {
        await invokeCommand('unlock', {password});
    } catch (err) {
        if (pending === pendingUnlock) setMsg(msg, errorText(err), 'error');
        return;
    }
    // Only the dialog this answer was for may be settled by it.
    if (pending && pending === pendingUnlock) settleUnlock(true);
}

export function renderLockState(status) {
    const line = $('lock-state');
    if (status.password_set && status.unlocked) {
        line.textContent = 'Password is set. Settings are currently unlocked.';
        line.className = 'lock-state unlocked';
    } else if (status.password_set) {
        line.textContent = 'Password is set. Settings are locked.';
        line.className = 'lock-state locked';
    } else {
        line.textContent = 'No settings password is set. Configuration can be changed freely.';
        line.className = 'lock-state';
    }
    const set = !!status.password_set;
    $('old-pw-label').hidden = !set;
    $('password-clear').hidden = !set;
    $('password-submit').textContent = set ? 'Change password' : 'Set password';
}

export async function submitPassword(event) {
    event.preventDefault();
    const form = $('password-form');
    const msg = $('password-msg');
    clearMsg(msg);
    const old = field(form, 'old').value || '';
    const next = field(form, 'new').value || '';
    const confirm = field(form, 'confirm').value || '';
    if (next === '') {
        setMsg(msg, 'new password cannot be empty', 'error');
        return;
    }
    if (next !== confirm) {
        setMsg(msg, 'passwords do not match', 'error');
        return;
    }
    try {
        await invokeCommand('set_password', {old: old === '' ? null : old, new: next});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        return;
    }
    refreshSettings();
    setMsg(msg, 'password updated');
}

export async function removePassword() {
    const form = $('password-form');
    const msg = $('password-msg');
    clearMsg(msg);
    const old = field(form, 'old').value || '';
    if (old === '') {
        setMsg(msg, 'enter your current password to remove it', 'error');
        return;
    }
    try {
        await invokeCommand('set_password', {old, new: null});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        return;
    }
    refreshSettings();
    setMsg(msg, 'password removed');
}

function wireUnlock() {
    const dialog = $('unlock-dialog');
    $('unlock-form').addEventListener('submit', submitUnlock);
    $('unlock-cancel').addEventListener('click', () => settleUnlock(false));
    dialog.addEventListener('cancel', (e) => {
        e.preventDefault();
        settleUnlock(false);
    });
    dialog.addEventListener('close', () => {
        if (pendingUnlock) settleUnlock(false);
    });
    $('password-form').addEventListener('submit', submitPassword);
    $('password-clear').addEventListener('click', removePassword);
}

// ---------------------------------------------------------------------------------------------
// Settings view


export async function refreshSettings() {
    clearMsg($('password-msg'));
    $('password-form').reset();
    clearMsg($('prefs-msg'));
    refreshUpdateInfo();
    updateServiceSection();
    clearMsg($('service-msg'));
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch (err) {
        const line = $('lock-state');
        line.textContent = errorText(err);
        line.className = 'lock-state locked';
        $('health-diag').textContent = '';
        return;
    }
    const settings = s.settings || {};
    $('notifications-toggle').checked = settings.notifications === true;
    $('instant-breaks-toggle').checked = settings.instant_breaks === true;
    const note = $('instant-breaks-note');
    if (settings.instant_breaks === true && s.instant_breaks_degraded === true) {
        note.textContent = instantBreaksDegradedText;
        note.hidden = false;
    } else {
        note.textContent = '';
        note.hidden = true;
    }
    $('health-diag').textContent = healthOf(s).daemon_version ? healthDiagnosticsLine(s) : '';
    renderLockState(s);
}

export async function applySettingToggle(toggle, confirmation) {
    const msg = $('prefs-msg');
    clearMsg(msg);
    const wanted = toggle.checked;
    if (!(await ensureUnlocked())) {
        toggle.checked = !wanted;
        return;
    }
    try {
        await invokeCommand('set_settings', {
            settings: {
                notifications: $('notifications-toggle').checked,
                instant_breaks: $('instant-breaks-toggle').checked,
            },
        });
    } catch (err) {
        toggle.checked = !wanted;
        setMsg(msg, errorText(err), 'error');
        return;
    }
    refreshSettings();
    setMsg(msg, confirmation);
}

function wireSettings() {
    const notifications = $('notifications-toggle');
    const instant = $('instant-breaks-toggle');
    notifications.addEventListener(
        'change',
        () => applySettingToggle(
            notifications, notifications.checked ? 'notifications on' : 'notifications off'),
    );
    instant.addEventListener(
        'change',
        () => applySettingToggle(
            instant, instant.checked ? 'instant breaks on' : 'instant breaks off'),
    );
}

// ---------------------------------------------------------------------------------------------
// Pomodoro view

export function pomodoroTabShown() { return tabShown('pomodoro'); }

// The phase countdown that the one-second tick moves: only while the tab is shown. A face left on
// a hidden tab would count towards an end that has long passed and ask for a status refresh on
// every tick; showing the tab reloads the face anyway.
export function shownPomodoroCountdown() {
    return pomodoroTabShown() ? $('pomodoro-content').querySelector('.pomo-countdown') : null;
}

export async function refreshPomodoro() {
    let s;
    try {
        s = await invokeCommand('get_status');
    } catch (err) {
        pomodoroMode = null;
        $('pomodoro-content').replaceChildren(el('p', 'msg error', errorText(err)));
        return;
    }
    if (s.pomodoro != null) {
        pomodoroMode = 'running';
        renderPomodoroSession(s);
    } else {
        pomodoroMode = 'setup';
        await renderPomodoroForm();
    }
}

export function syncPomodoroView(status) {
    if (status.pomodoro != null) {
        pomodoroMode = 'running';
        renderPomodoroSession(status);
    } else if (pomodoroMode !== 'setup') {
        pomodoroMode = 'setup';
        renderPomodoroForm();
    }
}

function numberInput(name, min, max, value) {
    const input = el('input');
    input.type = 'number';
    input.name = name;
    input.min = String(min);
    input.max = String(max);
    input.step = '1';
    input.value = String(value);
    return input;
}

function labelled(text, control) {
    const label = el('label');
    label.append(el('span', null, text), control);
    return label;
}

export async function renderPomodoroForm() {
    const content = $('pomodoro-content');
    const hint = el(
        'p',
        'hint',
        'A pomodoro session drives one saved block through alternating focus and break intervals: it enforces during focus, lifts for the short break, then cycles. A focus interval can\'t be interrupted; you can end the session during a break.',
    );
    const form = el('form');
    form.id = 'pomodoro-form';
    const select = el('select');
    select.name = 'block_id';
    select.required = true;
    form.append(labelled('Block', select));
    const inputs = el('div', 'pomo-inputs');
    const fields = [
        labelled('Focus (minutes)', numberInput('focus_min', 1, 180, 25)),
        labelled('Break (minutes)', numberInput('break_min', 1, 60, 5)),
        labelled('Cycles', numberInput('cycles', 1, 12, 4)),
    ];
    inputs.append(...fields);
    const start = el('button', null, 'Start session');
    start.type = 'submit';
    const msg = el('p', 'msg');
    msg.id = 'pomodoro-msg';
    form.append(inputs, el('p', 'pomo-total'), start, msg);
    content.replaceChildren(hint, form);

    for (const name of ['focus_min', 'break_min', 'cycles']) {
        field(form, name).addEventListener('input', () => updatePomodoroTotal(form));
    }
    updatePomodoroTotal(form);
    form.addEventListener('submit', submitPomodoro);

    let blocks;
    try {
        blocks = await invokeCommand('list_blocks');
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        start.disabled = true;
        return;
    }
    if (blocks.length === 0) {
        const option = el('option', null, '(create a block first)');
        option.value = '';
        option.disabled = true;
        select.append(option);
        select.disabled = true;
        start.disabled = true;
        setMsg(msg, 'No saved blocks yet. Create one in "New block" first.');
        return;
    }
    for (const block of blocks) {
        const option = el('option', null, block.name);
        option.value = String(block.id);
        select.append(option);
    }
}

function pomodoroMinutes(input) {
    const n = input && input.value !== '' ? Number(input.value) : 0;
    return Math.max(1, Math.floor(Number.isFinite(n) ? n : 0));
}

export function updatePomodoroTotal(form = $('pomodoro-form')) {
    if (!form) return;
    const f = pomodoroMinutes(field(form, 'focus_min'));
    const b = pomodoroMinutes(field(form, 'break_min'));
    const c = pomodoroMinutes(field(form, 'cycles'));
    const total = (f * c + b * Math.max(0, c - 1)) * 60;
    form.querySelector('.pomo-total').textContent =
        `Total: ~${formatDuration(total)} across ${c} focus interval` + (c === 1 ? '' : 's');
}

export async function submitPomodoro(event) {
    event.preventDefault();
    const form = event.currentTarget;
    const msg = form.querySelector('#pomodoro-msg');
    const start = form.querySelector('button[type=submit]');
    clearMsg(msg);
    const select = field(form, 'block_id');
    const id = select.value === '' ? NaN : Number(select.value);
    if (!Number.isFinite(id) || select.disabled) return;
    const focus = pomodoroMinutes(field(form, 'focus_min'));
    const brk = pomodoroMinutes(field(form, 'break_min'));
    const cycles = pomodoroMinutes(field(form, 'cycles'));
    start.disabled = true;
    try {
        await invokeCommand(
            'start_pomodoro', {blockId: id, focusSecs: focus * 60, breakSecs: brk * 60, cycles});
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        start.disabled = false;
        return;
    }
    await refreshPomodoro();
    refreshStatus();
}

export function renderPomodoroSession(status) {
    if (pomodoroStopping) return;
    const p = status.pomodoro;
    const entry = (status.active || []).find((a) => a.block.id === p.block_id);
    const name = entry ? entry.block.name : `#${p.block_id}`;
    const focus = p.phase === 'focus';

    const banner = el('div', `pomo-banner ${focus ? 'pomo-focus' : 'pomo-break'}`);
    const phase = el('div', 'pomo-phase');
    const countdown = el('span', 'pomo-countdown', '--:--');
    countdown.dataset.endsAt = String(p.phase_ends_unix);
    phase.append(focus ? 'Focus' : 'Break', ' — ', countdown);
    const cycle = el(
        'div',
        'pomo-cycle',
        focus ? `Focus interval ${p.cycle_index + 1} of ${p.cycles_total}` :
                `On a break — next up: focus interval ${p.cycle_index + 2} of ${p.cycles_total}`,
    );
    const dots = el('div', 'pomo-dots');
    const filled = Math.min(p.cycles_total, p.cycle_index + 1);
    for (let i = 0; i < p.cycles_total; i++)
        dots.append(el('span', i < filled ? 'pomo-dot filled' : 'pomo-dot'));
    const blockLine = el('div', 'pomo-block');
    blockLine.append('Blocking: ', el('span', 'pomo-block-name', name));
    banner.append(phase, cycle, dots, blockLine);

    const rule =
        el('p', 'pomo-rule',
           'A focus interval can\'t be interrupted. You can end the session during a break.');
    const end = el('button', 'pomo-end-btn', 'End session');
    end.type = 'button';
    end.disabled = focus;
    end.title = focus ? 'Available during breaks' : 'End the session now';
    const msg = el('p', 'msg');
    end.addEventListener('click', () => endPomodoroSession(end, msg));

    $('pomodoro-content').replaceChildren(banner, rule, end, msg);
    tickCountdowns();
}

export async function endPomodoroSession(end, msg) {
    clearMsg(msg);
    end.disabled = true;
    pomodoroStopping = true;
    let stopped = false;
    try {
        await invokeCommand('stop_pomodoro');
        stopped = true;
    } catch (err) {
        setMsg(msg, errorText(err), 'error');
        end.disabled = false;
    } finally {
        pomodoroStopping = false;
    }
    if (stopped) {
        await refreshPomodoro();
        refreshStatus();
    }
}

// ---------------------------------------------------------------------------------------------
// Stats view

export function statsTabShown() { return tabShown('stats'); }

export function emptyNote(text) { return el('div', 'empty', text); }

export function todayDayNumber() {
    const localMs = Date.now() - new Date().getTimezoneOffset() * 60000;
    return 719163 + Math.floor(localMs / 86400000);
}

export function dayAgoLabel(day, today) {
    const n = today - day;
    if (n === 0) return 'today';
    if (n === 1) return 'yesterday';
    return `${n}d ago`;
}

export function formatTimeAgo(t) {
    const d = pageNowSecs() - t;
    if (d < 60) return 'just now';
    if (d < 3600) return `${Math.floor(d / 60)}m ago`;
    if (d < 86400) return `${Math.floor(d / 3600)}h ago`;
    if (d < 604800) return `${Math.floor(d / 86400)}d ago`;
    return new Date(t * 1000).toLocaleDateString(undefined, {dateStyle: 'short'});
}

export function statTile(label, value, sub) {
    const tile = el('div', 'stat-tile');
    tile.append(el('div', 'stat-value', value), el('div', 'stat-label', label));
    if (sub !== undefined && sub !== null) tile.append(el('div', 'stat-sub', sub));
    return tile;
}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function renderStats(stats) {
    const totals = stats.totals || {};
    const tiles = el('div', 'stat-tiles');
    tiles.append(
        statTile(
            'Current streak', plural(stats.current_streak, 'day'), `best: ${stats.longest_streak}`),
        statTile('Total focus', formatDuration(totals.focus_secs)),
        statTile('Sessions completed', String(totals.sessions)),
        statTile('Apps blocked', String(totals.app_kills)),
        statTile('Temptations resisted', String(totals.breaks_refused)),
    );

    const days = stats.days || [];
    const daySection = el('div', 'stats-section');
    daySection.append(el('h3', null, 'Focus, last 30 days'));
    if (days.length === 0) {
        daySection.append(emptyNote('No focus sessions recorded yet.'));
    } else {
        const today = todayDayNumber();
        const top = Math.max(1, ...days.map((d) => d.focus_secs));
        const bars = el('div', 'day-bars');
        for (const d of days) {
            const bar = el('div', 'day-bar');
            const label = dayAgoLabel(d.day, today);
            const sessions = plural(d.sessions_completed, 'session');
            bar.title = `${label}: ${formatDuration(d.focus_secs)} · ${sessions}`;
            const fill = el('div', 'day-bar-fill');
            const height =
                d.focus_secs === 0 ? 0 : Math.max(2, Math.round((d.focus_secs / top) * 100));
            fill.style.height = `${height}%`;
            bar.append(fill);
            bars.append(bar);
        }
        daySection.append(bars);
    }

    const sessions = stats.sessions || [];
    const sessionSection = el('div', 'stats-section');
    sessionSection.append(el('h3', null, 'Recent sessions'));
    if (sessions.length === 0) {
        sessionSection.append(emptyNote('No completed sessions yet.'));
    } else {
        const list = el('ul', 'session-list');
        for (const s of [...sessions].reverse()) {
            const row = el('li', 'session-row');
            const origin = s.origin === 'schedule' ? 'scheduled' : 'manual';
            const ago = formatTimeAgo(s.ended_at_unix);
            row.append(
                el('span', 'session-name', s.name),
                el('span', 'session-meta',
                   `${formatDuration(s.duration_secs)} · ${origin} · ${ago}`),
            );
            list.append(row);
        }
        sessionSection.append(list);
    }

    $('stats-content').replaceChildren(tiles, daySection, sessionSection);
}

export async function refreshStats() {
    let stats;
    try {
        stats = await invokeCommand('get_usage_stats');
    } catch (err) {
        $('stats-content').replaceChildren(el('p', 'msg error', errorText(err)));
        return;
    }
    renderStats(stats);
}

// ---------------------------------------------------------------------------------------------
// Release notice and release-check controls

export async function refreshUpdateInfo() {
    try {
        let info = await invokeCommand('get_update_info');
        if (info.enabled && !info.disclosed) {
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

function wireReleaseCheck() {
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
    $('update-action').addEventListener('click', runServiceUpdate);
    $('update-download').addEventListener('click', openDownloadPage);
}

// ---------------------------------------------------------------------------------------------
// A hidden window: while nobody sees the page, the status poll and the countdowns rest (the
// shell's own watcher keeps the tray and the notifications); showing the window again brings the
// page up to date at once.

let statusPollTimer = null;

function startStatusPoll() {
    if (statusPollTimer === null) statusPollTimer = setInterval(pollStatus, STATUS_POLL_MS);
}

function stopStatusPoll() {
    clearInterval(statusPollTimer);
    statusPollTimer = null;
}

function onVisibilityChange() {
    if (document.hidden) {
        stopStatusPoll();
        stopCountdowns();
    } else {
        pollStatus();
        startStatusPoll();
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up

async function start() {
    for (const b of document.querySelectorAll('nav button'))
        b.addEventListener('click', () => activateTab(b));
    wireChallengeDialog();
    wireServiceDialogs();
    wireNewBlockForm();
    wireScheduleDialog();
    wireUnlock();
    wireSettings();
    wireReleaseCheck();

    try {
        appEnv = await invokeCommand('app_env');
    } catch {
        appEnv = null;
    }
    pollStatus();
    document.addEventListener('visibilitychange', onVisibilityChange);
    if (!document.hidden) startStatusPoll();
}

start();
