// The Status view and the page's status poll: refreshStatus reads get_status, publishes the
// answer (or the failure) on the status feed, to which every view that shows part of it
// subscribes (the versions line, the health notices and version banner, the first-run dialog,
// the Stats and Pomodoro tabs, the release notice), and draws the active blocks' cards and the
// countdowns. Owns the poll's timer, which starts a poll only once the last one has settled and
// rests while the window is hidden.

import {breakInFlight, buildBreakRow} from './breaks.js';
import {invokeCommand} from './bridge.js';
import {setClockOffset, startCountdowns, stopCountdowns, tickCountdowns} from './clock.js';
import {$, el, errorText} from './dom.js';
import {publishStatus, publishStatusFailure} from './feed.js';
import {adviceForInstall, serviceBusy, serviceRemoving} from './service.js';

const STATUS_POLL_MS = 5000;

// The timed refreshes (the 5 s poll and the one after a countdown ran out) start only once the
// last of them has settled: a slow daemon delays the next poll instead of stacking them.
let pollInFlight = false;

export async function pollStatus() {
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
        const message = errorText(err);
        showStatusFailure(message);
        publishStatusFailure(message);
        return;
    }
    setClockOffset(s.now_unix);
    publishStatus(s);
    if ((s.active || []).length === 0) {
        showNoActiveBlock();
        stopCountdowns();
    } else {
        if (!statusInteractionPending()) renderActiveBlocks(s);
        startCountdowns();
    }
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
    let line;
    if (serviceBusy())
        line = el('p', 'msg', serviceRemoving() ? 'Removing service…' : 'Restarting service…');
    else
        line = el('p', 'msg error', adviceForInstall(message));
    $('status-content').replaceChildren(line);
    stopCountdowns();
}

export function statusInteractionPending() {
    if (breakInFlight()) return true;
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


// The first poll at once, then one every five seconds while the window is seen.
export function startStatusPolling() {
    pollStatus();
    document.addEventListener('visibilitychange', onVisibilityChange);
    if (!document.hidden) startStatusPoll();
}
