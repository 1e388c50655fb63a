// The Week view: every schedule drawn as a window on a seven-day grid, side by side where windows
// overlap, coloured by block and with a legend; the same grid, smaller, shows one block's
// schedules in the Block list. Owns the sequence number that lets only the newest of overlapping
// rebuilds draw.

import {invokeCommand} from './bridge.js';
import {$, el, emptyNote, errorText, pad2} from './dom.js';
import {formatMinuteOfDay} from './format.js';
import {openScheduleDialog, weekdayLabels} from './schedule.js';

let weekViewSeq = 0;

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

// What a window's text loses to the box (style.css: a 1 px padding and a 1 px border above and
// below) and what a day column loses to its own border.
const WINDOW_CHROME_PX = 4;
const COLUMN_BORDER_PX = 2;

// The whole lines of text a window of `heightPx` holds: its text is clamped to them, so a short
// window ends in an ellipsis instead of the top half of a line. At least one, which a window too
// short for it cuts as before.
function windowLines(heightPx, lineHeightPx) {
    return Math.max(1, Math.floor((heightPx - WINDOW_CHROME_PX) / lineHeightPx));
}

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
    const lineHeightPx = options.lineHeightPx ?? 13;
    const showNow = options.showNow ?? true;
    const hours = weekHourRange(schedules, options.fitHours);
    const spanMinutes = (hours.to - hours.from) * 60;
    const at = (minute) => (minute - hours.from * 60) / spanMinutes;
    const scroll = el('div', 'week-scroll');
    scroll.style.setProperty('--week-hour', `${hourPx}px`);
    scroll.style.setProperty('--week-line', `${lineHeightPx}px`);
    const columnPx = (hours.to - hours.from) * hourPx - COLUMN_BORDER_PX;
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
            const win = el('div', s.enabled ? 'week-window' : 'week-window disabled');
            // The clamp belongs on a box as tall as its lines: the window itself is as tall as
            // its schedule and would still paint the lines past the clamp.
            const text = el('div', 'week-window-text', s.enabled ? label : `${label} (off)`);
            text.style.webkitLineClamp =
                String(windowLines((s.duration_minutes / spanMinutes) * columnPx, lineHeightPx));
            win.append(text);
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
