// The Pomodoro tab: the start form, the running session, and their texts.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {active, block, NOW, startSuite, status} from './harness.mjs';
import {screenshot} from './screenshots.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

const session = (over = {}) => ({
    block_id: 1,
    phase: 'focus',
    phase_ends_unix: NOW + 1500,
    cycle_index: 0,
    cycles_total: 4,
    ...over
});
const running = (over = {}, blocks = [active(block({id: 1, name: 'Deep'}))]) =>
    status({pomodoro: session(over), active: blocks});

async function pomodoroTab(replies = {}, clock = NOW * 1000) {
    const p = await suite.open(
        {clock, replies: {start_pomodoro: {ok: null}, stop_pomodoro: {ok: null}, ...replies}});
    await p.started();
    await p.tab('pomodoro');
    await p.until(
        () => document.getElementById('pomodoro-content').textContent !== 'Loading…', undefined,
        {what: 'pomodoro view'});
    return p;
}

test('texts: formatDuration and formatCountdown', async () => {
    const p = await suite.open();
    await p.started();
    const out = await p.page.evaluate(async () => {
        const m = await import('/format.js');
        return {
            duration: [59, 61, 3600, 3660, 0, -5, 169200, 6900].map(m.formatDuration),
            countdown: [1500, 3725, -1, 59.7, 36000].map(m.formatCountdown),
        };
    });
    assert.deepEqual(out.duration, ['59s', '1m', '1h', '1h 1m', '0s', '0s', '47h', '1h 55m']);
    assert.deepEqual(out.countdown, ['25:00', '1:02:05', '00:00', '00:59', '10:00:00']);
    await p.close();
});

test('no saved block: a disabled choice and button, and the hint to create one', async () => {
    const p = await pomodoroTab();
    await p.untilText('#pomodoro-msg', 'No saved blocks yet. Create one in "New block" first.');
    assert.deepEqual(await p.classes('#pomodoro-msg'), ['msg']);
    assert.deepEqual(await p.texts('#pomodoro-form select option'), ['(create a block first)']);
    assert.equal(await p.disabled('#pomodoro-form select'), true);
    assert.equal(await p.disabled('#pomodoro-form button[type=submit]'), true);
    await p.close();

    const q = await pomodoroTab({list_blocks: {err: 'read: early eof'}});
    await q.untilText('#pomodoro-msg', 'read: early eof');
    assert.deepEqual(await q.classes('#pomodoro-msg'), ['msg', 'error']);
    assert.equal(await q.disabled('#pomodoro-form button[type=submit]'), true);
    await q.close();
});

test('the total line follows the fields', async () => {
    const p = await pomodoroTab({list_blocks: {ok: [block()]}});
    assert.equal(await p.text('.pomo-total'), 'Total: ~1h 55m across 4 focus intervals');
    await screenshot(p, 'pomodoro-start-form');
    const table = [
        [['25', '5', '1'], 'Total: ~25m across 1 focus interval'],
        [['180', '60', '12'], 'Total: ~47h across 12 focus intervals'],
        [['', '5', '2'], 'Total: ~7m across 2 focus intervals'],
    ];
    for (const [[f, b, c], text] of table) {
        await p.page.fill('#pomodoro-form [name=focus_min]', f);
        await p.page.fill('#pomodoro-form [name=break_min]', b);
        await p.page.fill('#pomodoro-form [name=cycles]', c);
        assert.equal(await p.text('.pomo-total'), text);
    }
    await p.close();
});

test('start: seconds sent, the running face follows; a refusal keeps the form', async () => {
    const blocks = [block({id: 1, name: 'Deep'}), block({id: 2, name: 'Other'})];
    const p = await pomodoroTab(
        {list_blocks: {ok: blocks}, start_pomodoro: {err: 'block 2 is already active'}});
    await p.until(
        () => document.querySelectorAll('#pomodoro-form select option').length === 2, undefined,
        {what: 'choices'});
    assert.equal(await p.page.inputValue('#pomodoro-form select'), '1');
    await p.page.selectOption('#pomodoro-form select', '2');
    await p.page.fill('#pomodoro-form [name=focus_min]', '');
    await p.click('#pomodoro-form button[type=submit]');
    await p.untilText('#pomodoro-msg', 'block 2 is already active');
    assert.deepEqual(
        (await p.calls('start_pomodoro'))[0].args,
        {blockId: 2, focusSecs: 60, breakSecs: 300, cycles: 4});
    assert.equal(await p.disabled('#pomodoro-form button[type=submit]'), false);

    // A fraction is held back by the browser.
    await p.page.fill('#pomodoro-form [name=focus_min]', '2.5');
    await p.click('#pomodoro-form button[type=submit]');
    await p.settle();
    assert.equal(await p.count('start_pomodoro'), 1);

    await p.set('start_pomodoro', {ok: null});
    await p.page.fill('#pomodoro-form [name=focus_min]', '25');
    const polls = await p.count('get_status');
    await p.set('get_status', {ok: running()});
    await p.click('#pomodoro-form button[type=submit]');
    await p.until(
        () => !!document.querySelector('.pomo-banner'), undefined, {what: 'running face'});
    assert.deepEqual(
        (await p.calls('start_pomodoro'))[1].args,
        {blockId: 2, focusSecs: 1500, breakSecs: 300, cycles: 4});
    await p.untilCalls('get_status', polls + 2);
    await p.close();
});

test('running face in focus and in a break', async () => {
    const p = await pomodoroTab({get_status: {ok: running()}});
    const face = () => p.page.evaluate(() => ({
                                           banner: document.querySelector('.pomo-banner').className,
                                           phase: document.querySelector('.pomo-phase').textContent,
                                           cycle: document.querySelector('.pomo-cycle').textContent,
                                           dots: [...document.querySelectorAll('.pomo-dot')].map(
                                               (d) => d.classList.contains('filled')),
                                           block: document.querySelector('.pomo-block').textContent,
                                           rule: document.querySelector('.pomo-rule').textContent,
                                           end: [
                                               document.querySelector('.pomo-end-btn').disabled,
                                               document.querySelector('.pomo-end-btn').title
                                           ],
                                       }));
    assert.deepEqual(await face(), {
        banner: 'pomo-banner pomo-focus',
        phase: 'Focus — 25:00',
        cycle: 'Focus interval 1 of 4',
        dots: [true, false, false, false],
        block: 'Blocking: Deep',
        rule: 'A focus interval can\'t be interrupted. You can end the session during a break.',
        end: [true, 'Available during breaks'],
    });
    await screenshot(p, 'pomodoro-focus');
    await p.set(
        'get_status',
        {ok: running({phase: 'break', cycle_index: 1, phase_ends_unix: NOW + 3725}, [])});
    await p.tab('pomodoro');
    await p.untilText('.pomo-cycle', 'On a break — next up: focus interval 3 of 4');
    assert.deepEqual(await face(), {
        banner: 'pomo-banner pomo-break',
        phase: 'Break — 1:02:05',
        cycle: 'On a break — next up: focus interval 3 of 4',
        dots: [true, true, false, false],
        block: 'Blocking: #1',
        rule: 'A focus interval can\'t be interrupted. You can end the session during a break.',
        end: [false, 'End the session now'],
    });
    await screenshot(p, 'pomodoro-break');
    await p.close();
});

test('the countdown ticks on the daemon\'s clock and refreshes 500 ms after zero', async () => {
    const p =
        await pomodoroTab({get_status: {ok: running({phase_ends_unix: NOW + 2}), daemonSkew: 0}});
    assert.equal(await p.text('.pomo-countdown'), '00:02');
    await p.page.clock.runFor(1000);
    await p.untilText('.pomo-countdown', '00:01');
    const polls = await p.count('get_status');
    await p.page.clock.runFor(1000);
    await p.untilText('.pomo-countdown', '00:00');
    await p.page.clock.runFor(500);
    await p.untilCalls('get_status', polls + 1);
    await p.close();
});

test('a countdown left on a hidden tab neither ticks nor asks for refreshes', async () => {
    const p =
        await pomodoroTab({get_status: {ok: running({phase_ends_unix: NOW + 2}), daemonSkew: 0}});
    assert.equal(await p.text('.pomo-countdown'), '00:02');
    await p.tab('status');
    await p.untilCalls('get_status', 3);
    const polls = await p.count('get_status');
    // The block's own countdown keeps the one-second tick running past the phase's end.
    await p.page.clock.runFor(4900);
    await p.settle();
    assert.equal(await p.count('get_status'), polls, 'no refresh from the hidden countdown');
    assert.equal(await p.text('.pomo-countdown'), '00:02');
    assert.equal(await p.text('#status-content .countdown'), '00:59:56');
    // Shown again, it is reloaded and moves again.
    await p.tab('pomodoro');
    await p.untilCalls('get_status', polls + 1);
    await p.untilText('.pomo-countdown', '00:00');
    await p.close();
});

test('polls: the form keeps what is typed; the running face is rebuilt', async () => {
    const p = await pomodoroTab({list_blocks: {ok: [block()]}});
    await p.page.fill('#pomodoro-form [name=cycles]', '9');
    await p.page.clock.runFor(10000);
    await p.untilCalls('get_status', 4);
    await p.settle();
    assert.equal(await p.page.inputValue('#pomodoro-form [name=cycles]'), '9');

    await p.set('get_status', {ok: running({phase: 'break'})});
    await p.page.clock.runFor(5000);
    await p.until(
        () => !!document.querySelector('.pomo-end-btn'), undefined, {what: 'running face'});
    await p.page.evaluate(() => {
        document.querySelector('#pomodoro-content .msg').textContent = 'old';
    });
    await p.page.clock.runFor(5000);
    await p.untilText('#pomodoro-content .msg', '');
    // Another tab shown: nothing here is redrawn.
    await p.tab('status');
    await p.page.evaluate(() => {
        document.querySelector('#pomodoro-content .msg').textContent = 'kept';
    });
    await p.page.clock.runFor(5000);
    await p.settle();
    assert.equal(await p.text('#pomodoro-content .msg'), 'kept');
    await p.close();
});

test('end session: a refusal keeps the face; a success brings the start form', async () => {
    const p = await pomodoroTab({
        get_status: {ok: running({phase: 'break'})},
        stop_pomodoro: {err: 'can\'t stop during a focus interval — end it during a break'},
        list_blocks: {ok: [block()]},
    });
    await p.click('.pomo-end-btn');
    await p.untilText(
        '#pomodoro-content .msg', 'can\'t stop during a focus interval — end it during a break');
    assert.deepEqual(await p.classes('#pomodoro-content .msg'), ['msg', 'error']);
    assert.equal(await p.disabled('.pomo-end-btn'), false);

    await p.set('stop_pomodoro', {hold: true});
    await p.click('.pomo-end-btn');
    await p.untilHeld('stop_pomodoro');
    assert.equal(await p.disabled('.pomo-end-btn'), true);
    // A poll during the stop leaves the button and its message alone.
    await p.page.clock.runFor(5000);
    await p.settle();
    assert.equal(await p.disabled('.pomo-end-btn'), true);
    await p.set('get_status', {ok: status()});
    await p.release('stop_pomodoro', {ok: null});
    await p.until(
        () => !!document.getElementById('pomodoro-form'), undefined, {what: 'start form'});
    assert.equal(await p.page.inputValue('#pomodoro-form [name=focus_min]'), '25');
    await p.close();
});

test(
    'a failed load shows only the message; the next poll while shown brings the form back',
    async () => {
        const p = await pomodoroTab({
            get_status: {seq: [{ok: status()}, {err: 'read: early eof'}, {ok: status()}]},
            list_blocks: {ok: [block()]}
        });
        assert.deepEqual(await p.texts('#pomodoro-content > *'), ['read: early eof']);
        assert.deepEqual(await p.classes('#pomodoro-content > *'), ['msg', 'error']);
        await p.page.clock.runFor(5000);
        await p.until(
            () => !!document.getElementById('pomodoro-form'), undefined, {what: 'start form'});
        await p.close();
    });
