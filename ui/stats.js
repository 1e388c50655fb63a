// The Stats view: the totals tiles, the bars of the last 30 days' focus and the recent sessions,
// from get_usage_stats; and the local day number and the "ago" texts they are labelled with.

import {invokeCommand} from './bridge.js';
import {$, el, emptyNote, errorText, pageNowSecs, tabShown} from './dom.js';
import {onStatus} from './feed.js';
import {formatDuration} from './format.js';

function statsTabShown() { return tabShown('stats'); }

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

// An open Stats tab follows the status polls.
export function wireStats() {
    onStatus(() => {
        if (statsTabShown()) refreshStats();
    });
}
