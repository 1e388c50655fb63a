// Time and allowance texts: durations, clock times and countdowns as the views print them, and
// the one-line descriptions of a block's break allowance and of what is left of it. Pure
// functions of their arguments (and of the page's locale and zone).

import {pad2} from './dom.js';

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

export const wholeMinutes = (x) => Math.max(0, Math.floor(x / 60));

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
