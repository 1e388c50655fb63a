// The countdowns on the daemon's clock: the offset between the daemon's clock and the page's,
// taken at each status poll, and the one-second tick that moves every countdown shown (the active
// blocks' cards, their breaks, the pomodoro phase) and asks for a status poll shortly after one
// runs out.

import {$, pageNowSecs, setTextWhenChanged, tabShown} from './dom.js';
import {formatCountdown, formatHms} from './format.js';
import {hooks} from './hooks.js';

const TICK_MS = 1000;
const RAN_OUT_REFRESH_MS = 500;

// The daemon's clock less the page's, taken at the last status poll.
let clockOffsetSecs = 0;
let countdownTimer = null;

export function setClockOffset(daemonNowUnix) { clockOffsetSecs = daemonNowUnix - pageNowSecs(); }

// The one-second tick runs while a countdown is shown and the window is seen.
export function startCountdowns() {
    if (countdownTimer === null && !document.hidden)
        countdownTimer = setInterval(tickCountdowns, TICK_MS);
}

// The phase countdown that the one-second tick moves: only while the tab is shown. A face left on
// a hidden tab would count towards an end that has long passed and ask for a status refresh on
// every tick; showing the tab reloads the face anyway.
export function shownPomodoroCountdown() {
    return tabShown('pomodoro') ? $('pomodoro-content').querySelector('.pomo-countdown') : null;
}

function scheduleRanOutRefresh() { setTimeout(hooks.pollStatus, RAN_OUT_REFRESH_MS); }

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
