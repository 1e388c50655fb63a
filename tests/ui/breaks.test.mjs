// Break rows on the active-block cards and the challenge dialog.
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {active, allowanceEntry, block, ERR, NOW, REC, startSuite, status} from './harness.mjs';

let suite;
before(async () => {
    suite = await startSuite();
});
after(async () => {
    await suite.close();
});

const perDay = (secs) => ({kind: 'per_day', secs});
const rolling = (secs, window_secs = 3600) => ({kind: 'rolling_window', secs, window_secs});

// A status with one active block of the given allowance and lock.
function oneBlock(policy, {lock = 'normal', remaining = policy.secs, over = {}} = {}) {
    const b = block({id: 4, allowance: policy, lock});
    return status({
        active: [active(b)],
        allowance: [allowanceEntry(4, policy, {remaining_secs: remaining})],
        ...over
    });
}

function row(p) {
    return p.page.evaluate(() => {
        const r = document.querySelector('.break-row');
        const min = r.querySelector('.break-min');
        return {
            children: [...r.children].map((c) => c.className || c.textContent),
            budget: r.querySelector('.break-budget').textContent,
            field: min ? {min: min.min, max: min.max, value: min.value, disabled: min.disabled} :
                         null,
            lock: r.querySelector('.break-lock') ? r.querySelector('.break-lock').textContent :
                                                   null,
            button: r.querySelector('.break-btn').textContent,
            buttonDisabled: r.querySelector('.break-btn').disabled,
            left: r.querySelector('.break-left').textContent,
            hint: r.querySelector('.break-hint').textContent,
        };
    });
}

test('rolling window: a fixed button for what is left, requesting it exactly', async () => {
    const p = await suite.open({
        replies:
            {get_status: {ok: oneBlock(rolling(900), {remaining: 150})}, take_break: {ok: null}}
    });
    await p.started();
    const r = await row(p);
    assert.deepEqual(r.children, ['break-budget', 'break-btn', 'break-left', 'break-hint']);
    assert.equal(r.field, null);
    assert.equal(r.button, 'Take your 2 min break');
    assert.equal(r.budget, 'up to 15 min per rolling hour');
    assert.equal(
        r.hint,
        'A break can take up to a minute to take effect in a tab that\'s already open — reload the page if it doesn\'t.');
    await p.click('.break-btn');
    await p.untilCalls('take_break', 1);
    assert.deepEqual((await p.calls('take_break'))[0].args, {blockId: 4, secs: 150});
    await p.close();

    const q =
        await suite.open({replies: {get_status: {ok: oneBlock(rolling(900), {remaining: 30})}}});
    await q.started();
    const r2 = await row(q);
    assert.equal(r2.button, 'Take your 1 min break');
    assert.equal(r2.buttonDisabled, true);
    assert.equal(r2.left, 'no allowance left today');
    await q.close();
});

test('per day: the minutes field\'s limits and value follow what is left', async () => {
    for (const [remaining, expected] of [
             [180, {min: '1', max: '3', value: '3', disabled: false}],
             [1200, {min: '1', max: '20', value: '5', disabled: false}],
             [30, {min: '1', max: '1', value: '1', disabled: true}],
    ]) {
        const p =
            await suite.open({replies: {get_status: {ok: oneBlock(perDay(1800), {remaining})}}});
        await p.started();
        const r = await row(p);
        assert.deepEqual(r.field, expected, `remaining ${remaining}`);
        assert.deepEqual(
            r.children,
            ['break-budget', 'break-min', 'min', 'break-btn', 'break-left', 'break-hint']);
        assert.equal(r.button, 'Take a break');
        await p.close();
    }
});

test('requested seconds from the minutes field', async () => {
    const p = await suite.open({
        replies:
            {get_status: {ok: oneBlock(perDay(3600), {remaining: 600})}, take_break: {ok: null}}
    });
    await p.started();
    const table = [
        ['', 60],
        ['0', 60],
        ['-3', 60],
        ['abc', 60],
        ['7.9', 420],
        ['1e3', 60],
        ['45', 2700],
    ];
    for (const [value, secs] of table) {
        const before = await p.count('take_break');
        // Focused, as a user typing it would be: a status poll then leaves the row alone.
        await p.page.evaluate((v) => {
            const minutes = document.querySelector('.break-min');
            minutes.focus();
            minutes.value = v;
        }, value);
        await p.click('.break-btn');
        await p.untilCalls('take_break', before + 1);
        assert.deepEqual(
            (await p.calls('take_break'))[before].args, {blockId: 4, secs},
            `field ${JSON.stringify(value)}`);
        await p.until(
            () => !!document.querySelector('.break-btn:not(:disabled)'), undefined,
            {what: 'row redrawn'});
    }
    await p.close();
});

test('per break: never disabled and no availability text', async () => {
    const p = await suite.open(
        {replies: {get_status: {ok: oneBlock({kind: 'per_break', secs: 300}, {remaining: 0})}}});
    await p.started();
    const r = await row(p);
    assert.equal(r.budget, '5 min per break');
    assert.equal(r.left, '');
    assert.equal(r.buttonDisabled, false);
    assert.equal(r.field.disabled, false);
    await p.close();
});

test('lock tags stand before the button; a challenge lock always reads Take a break…', async () => {
    const cases = [
        [perDay(1800), 'password_breaks', 'password required', 'Take a break'],
        [perDay(1800), 'challenge_breaks', 'challenge required', 'Take a break…'],
        [rolling(900), 'challenge_breaks', 'challenge required', 'Take a break…'],
    ];
    for (const [policy, lock, tag, caption] of cases) {
        const p = await suite.open({replies: {get_status: {ok: oneBlock(policy, {lock})}}});
        await p.started();
        const r = await row(p);
        assert.equal(r.lock, tag);
        assert.equal(r.button, caption);
        const i = r.children.indexOf('break-lock');
        assert.equal(r.children[i + 1], 'break-btn');
        await p.close();
    }
});

test('a refused break shows the message in the row and enables the button again', async () => {
    const message =
        'Could not reach the Wrenmoore daemon.\n\n(connect /run/wrenmoore/sock: Connection reset by peer)';
    const p = await suite.open(
        {replies: {get_status: {ok: oneBlock(perDay(1800))}, take_break: {err: message}}});
    await p.started();
    await p.click('.break-btn');
    await p.untilText('.break-left', message);
    assert.equal(await p.disabled('.break-btn'), false);
    assert.equal(
        await p.page.evaluate(
            () => getComputedStyle(document.querySelector('.break-left')).whiteSpace),
        'pre-line');
    await p.close();
});

test('a granted break refreshes the status, which draws the on-break line', async () => {
    const b = block({id: 4, allowance: perDay(1800)});
    const onBreak = status({
        active: [active(b, {break_until_unix: NOW + 300})],
        allowance: [allowanceEntry(4, perDay(1800))]
    });
    const p = await suite.open({
        clock: NOW * 1000,
        replies: {
            get_status: {seq: [{ok: oneBlock(perDay(1800))}, {ok: onBreak}]},
            take_break: {ok: null}
        },
    });
    await p.started();
    await p.click('.break-btn');
    await p.untilText('.on-break', 'On break — resumes in 00:05:00');
    assert.equal(await p.count('get_status'), 2);
    await p.close();
});

test('while take_break runs, polls do not redraw the cards', async () => {
    const p = await suite.open({
        clock: NOW * 1000,
        replies: {get_status: {ok: oneBlock(perDay(1800))}, take_break: {hold: true}},
    });
    await p.started();
    await p.click('.break-btn');
    await p.untilHeld('take_break');
    assert.equal(await p.disabled('.break-btn'), true);
    await p.set('get_status', {ok: oneBlock(perDay(1800), {over: {now_unix: NOW + 5}})});
    await p.page.clock.runFor(5000);
    await p.untilCalls('get_status', 2);
    await p.settle();
    assert.equal(await p.disabled('.break-btn'), true, 'the same row, still waiting');
    await p.release('take_break', {err: ERR.already_on_break});
    await p.untilText('.break-left', ERR.already_on_break);
    await p.close();
});

test(
    'password-locked: unlocked settings go straight to take_break; locked ones ask, and Cancel sends nothing',
    async () => {
        const unlocked = oneBlock(
            perDay(1800), {lock: 'password_breaks', over: {password_set: true, unlocked: true}});
        const p = await suite.open({replies: {get_status: {ok: unlocked}, take_break: {ok: null}}});
        await p.started();
        await p.click('.break-btn');
        await p.untilCalls('take_break', 1);
        assert.deepEqual((await p.calls('take_break'))[0].args, {blockId: 4, secs: 300});
        assert.equal(await p.isOpen('unlock-dialog'), false);
        await p.close();

        const locked = oneBlock(
            perDay(1800), {lock: 'password_breaks', over: {password_set: true, unlocked: false}});
        const q = await suite.open({replies: {get_status: {ok: locked}, take_break: {ok: null}}});
        await q.started();
        await q.click('.break-btn');
        await q.untilOpen('unlock-dialog');
        assert.equal(await q.disabled('.break-btn'), true);
        await q.click('#unlock-cancel');
        await q.untilOpen('unlock-dialog', false);
        await q.until(
            () => !document.querySelector('.break-btn').disabled, undefined,
            {what: 'button enabled'});
        assert.equal(await q.count('take_break'), 0);
        assert.equal(await q.text('.break-left'), '30 min left today');
        await q.close();
    });

// ---------------------------------------------------------------------------------------------
// Challenge dialog

const CHALLENGE = REC.challenge;

async function openChallenge(extra = {}) {
    const p = await suite.open({
        replies: {
            get_status: {ok: oneBlock(perDay(1800), {lock: 'challenge_breaks'})},
            get_break_challenge: {ok: CHALLENGE},
            ...extra,
        },
    });
    await p.started();
    await p.page.fill('.break-min', '7');
    await p.click('.break-btn');
    await p.untilOpen('challenge-dialog');
    await p.untilText('#challenge-text', CHALLENGE);
    return p;
}

test(
    'challenge: opening asks for one and shows it; submit waits for the right trimmed length',
    async () => {
        const p = await openChallenge({take_break: {ok: null}});
        assert.deepEqual((await p.calls('get_break_challenge'))[0].args, {blockId: 4});
        assert.equal(await p.text('#challenge-msg'), '');
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'challenge-input');
        assert.equal(
            await p.page.evaluate(
                () => getComputedStyle(document.getElementById('challenge-text')).userSelect),
            'none');
        assert.equal(await p.disabled('#challenge-submit'), true);
        await p.page.keyboard.type(CHALLENGE.slice(0, 39));
        assert.equal(await p.disabled('#challenge-submit'), true);
        await p.page.keyboard.press('Enter');
        await p.settle();
        assert.equal(await p.count('take_break'), 0, 'Enter does nothing while submit is disabled');
        await p.page.keyboard.type(`${CHALLENGE.slice(39)} `);
        assert.equal(await p.disabled('#challenge-submit'), false, 'trailing blank does not count');
        await p.page.keyboard.press('Enter');
        await p.untilOpen('challenge-dialog', false);
        assert.deepEqual(
            (await p.calls('take_break'))[0].args,
            {blockId: 4, secs: 420, challenge: `${CHALLENGE} `});
        await p.untilCalls('get_status', 2);
        await p.close();
    });

test('challenge: paste and drop are refused', async () => {
    const p = await openChallenge();
    const value = await p.page.evaluate(() => {
        const input = document.getElementById('challenge-input');
        const data = new DataTransfer();
        data.setData('text/plain', 'pasted');
        const paste =
            new ClipboardEvent('paste', {clipboardData: data, bubbles: true, cancelable: true});
        const drop = new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true});
        return {
            paste: input.dispatchEvent(paste),
            drop: input.dispatchEvent(drop),
            value: input.value
        };
    });
    assert.deepEqual(value, {paste: false, drop: false, value: ''});
    await p.close();
});

test(
    'challenge: a wrong response keeps the dialog; New challenge clears it and shows another',
    async () => {
        const p = await openChallenge({take_break: {err: ERR.challenge_mismatch}});
        await p.page.keyboard.type('x'.repeat(40));
        await p.click('#challenge-submit');
        await p.untilText('#challenge-msg', ERR.challenge_mismatch);
        assert.deepEqual(await p.classes('#challenge-msg'), ['msg', 'error']);
        assert.equal(await p.isOpen('challenge-dialog'), true);
        assert.equal(await p.text('#challenge-text'), CHALLENGE);
        assert.equal(await p.disabled('#challenge-submit'), false);

        await p.set('get_break_challenge', {hold: true});
        await p.click('#challenge-new');
        await p.untilHeld('get_break_challenge');
        assert.equal(await p.text('#challenge-msg'), 'requesting a challenge…');
        assert.equal(await p.page.inputValue('#challenge-input'), '');
        assert.equal(await p.text('#challenge-text'), '');
        assert.equal(await p.disabled('#challenge-submit'), true);
        await p.release('get_break_challenge', {ok: 'zyxw'});
        await p.untilText('#challenge-text', 'zyxw');
        await p.page.keyboard.type('zyxw');
        assert.equal(await p.disabled('#challenge-submit'), false);
        await p.close();
    });

test('challenge: a failed request shows its message and keeps submit disabled', async () => {
    const p = await suite.open({
        replies: {
            get_status: {ok: oneBlock(perDay(1800), {lock: 'challenge_breaks'})},
            get_break_challenge: {err: ERR.not_challenge_locked},
        },
    });
    await p.started();
    await p.click('.break-btn');
    await p.untilText('#challenge-msg', ERR.not_challenge_locked);
    assert.deepEqual(await p.classes('#challenge-msg'), ['msg', 'error']);
    await p.page.keyboard.type('abcd');
    assert.equal(await p.disabled('#challenge-submit'), true);
    await p.close();
});

test(
    'challenge: Escape and Cancel close it and forget the pending break; a late challenge is dropped',
    async () => {
        const p = await openChallenge();
        await p.page.keyboard.type('abc');
        await p.page.keyboard.press('Escape');
        await p.untilOpen('challenge-dialog', false);
        assert.equal(await p.text('#challenge-text'), '');
        assert.equal(await p.page.inputValue('#challenge-input'), '');

        await p.set('get_break_challenge', {hold: true});
        await p.click('.break-btn');
        await p.untilOpen('challenge-dialog');
        await p.untilHeld('get_break_challenge');
        await p.click('#challenge-cancel');
        await p.untilOpen('challenge-dialog', false);
        await p.release('get_break_challenge', {ok: 'late'});
        await p.settle();
        assert.equal(await p.text('#challenge-text'), '');
        // Submitting with nothing pending sends nothing.
        await p.page.evaluate(() => document.getElementById('challenge-form').requestSubmit());
        await p.settle();
        assert.equal(await p.count('take_break'), 0);
        await p.close();
    });

test('challenge: while the dialog is open, polls leave the cards alone', async () => {
    const p = await openChallenge();
    const renamed =
        block({id: 4, name: 'Renamed', allowance: perDay(1800), lock: 'challenge_breaks'});
    await p.set(
        'get_status',
        {ok: status({active: [active(renamed)], allowance: [allowanceEntry(4, perDay(1800))]})});
    await p.call('/status.js', 'refreshStatus');
    assert.equal(await p.text('.active-banner h3'), 'Blocking: Social');
    await p.click('#challenge-cancel');
    await p.call('/status.js', 'refreshStatus');
    assert.equal(await p.text('.active-banner h3'), 'Blocking: Renamed');
    await p.close();
});

test(
    'a password-locked break while settings are locked: the unlock dialog, then take_break',
    async () => {
        const locked = oneBlock(
            perDay(1800), {lock: 'password_breaks', over: {password_set: true, unlocked: false}});
        const p = await suite.open({
            clock: NOW * 1000,
            replies: {get_status: {ok: locked}, unlock: {ok: null}, take_break: {ok: null}}
        });
        await p.started();
        const before = (await p.calls()).length;
        await p.click('.break-btn');
        await p.untilOpen('unlock-dialog');
        await p.screenshot('unlock-dialog');
        await p.page.keyboard.type('correct horse');
        await p.page.keyboard.press('Enter');
        await p.untilCalls('take_break', 1);
        const calls = (await p.calls()).slice(before);
        assert.deepEqual(
            calls.slice(0, 3).map((c) => c.cmd), ['get_status', 'unlock', 'take_break']);
        assert.deepEqual(calls[1].args, {password: 'correct horse'});
        assert.deepEqual(calls[2].args, {blockId: 4, secs: 300});
        await p.close();
    });

test(
    'challenge: only the answer to the newest request, while the dialog is open, is shown',
    async () => {
        const p = await suite.open({
            replies: {
                get_status: {ok: oneBlock(perDay(1800), {lock: 'challenge_breaks'})},
                get_break_challenge: {hold: true},
            },
        });
        await p.started();
        await p.click('.break-btn');
        await p.untilHeld('get_break_challenge');
        // A double click on "New challenge": three requests; the newest is answered first and the
        // older answers that follow it change nothing.
        await p.page.dblclick('#challenge-new');
        await p.untilHeld('get_break_challenge', 3);
        await p.release('get_break_challenge', {ok: 'third'}, {newest: true});
        await p.untilText('#challenge-text', 'third');
        await p.release('get_break_challenge', {ok: 'first'});
        await p.release('get_break_challenge', {err: 'block 4 is not active'});
        await p.settle();
        assert.equal(await p.text('#challenge-text'), 'third');
        assert.equal(await p.text('#challenge-msg'), '');
        assert.deepEqual(await p.classes('#challenge-msg'), ['msg']);

        // A quick cancel and reopen: the first opening's answer comes too late to be shown.
        await p.click('#challenge-cancel');
        await p.click('.break-btn');
        await p.untilHeld('get_break_challenge', 1);
        await p.click('#challenge-cancel');
        await p.click('.break-btn');
        await p.untilHeld('get_break_challenge', 2);
        await p.release('get_break_challenge', {ok: 'stale'});
        await p.settle();
        assert.equal(await p.text('#challenge-text'), '');
        await p.release('get_break_challenge', {ok: 'fresh'});
        await p.untilText('#challenge-text', 'fresh');
        assert.equal(await p.isOpen('challenge-dialog'), true);
        await p.close();
    });

test(
    'challenge: a real paste through the clipboard and a drop leave the field as it was',
    async () => {
        const p = await openChallenge();
        await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
        await p.page.evaluate((text) => navigator.clipboard.writeText(text), CHALLENGE);
        await p.page.focus('#challenge-input');
        await p.page.keyboard.type('Ab');
        await p.page.keyboard.press('Control+V');
        await p.settle();
        assert.equal(await p.page.inputValue('#challenge-input'), 'Ab');
        assert.equal(await p.disabled('#challenge-submit'), true);
        await p.screenshot('challenge-dialog');
        await p.close();
    });

test('break rows of the recorded blocks, one for every allowance kind and lock mode', async () => {
    const s = structuredClone(REC.status_active);
    // The rolling-window block's break is over, with its whole allowance still out.
    const games = s.active.find((a) => a.block.name === 'Games');
    games.break_until_unix = null;
    const p = await suite.open({clock: s.now_unix * 1000, replies: {get_status: {ok: s}}});
    await p.started();
    const rows = await p.page.evaluate(() => Object.fromEntries([
        ...document.querySelectorAll('#status-content .active-banner')
    ].map((c) => {
        const r = c.querySelector('.break-row');
        const min = r && r.querySelector('.break-min');
        return [
            c.querySelector('h3').textContent.replace('Blocking: ', ''),
            r &&
                [
                    r.querySelector('.break-budget').textContent,
                    min ? [min.max, min.value] : null,
                    r.querySelector('.break-lock') ? r.querySelector('.break-lock').textContent :
                                                     null,
                    r.querySelector('.break-btn').textContent,
                    r.querySelector('.break-btn').disabled,
                    r.querySelector('.break-left').textContent,
                ]
        ];
    })));
    const back = await p.page.evaluate(
        async (t) => (await import('/format.js')).formatClockTime(t),
        s.allowance.find((a) => a.block_id === games.block.id).next_free_unix);
    assert.deepEqual(rows, {
        'Social': null,
        'Games': [
            'up to 15 min per rolling hour', null, null, 'Take your 1 min break', true,
            `no break time left — 15 min returns at ${back}`
        ],
        'Video': ['5 min per break', ['5', '5'], null, 'Take a break', false, ''],
        'Strict': null,
        'Guarded': [
            'up to 20 min/day', ['20', '5'], 'password required', 'Take a break', false,
            '20 min left today'
        ],
        'Typed': [
            'up to 20 min/day', ['20', '5'], 'challenge required', 'Take a break…', false,
            '20 min left today'
        ],
        '<img src=x onerror=alert(1)>':
            ['up to 10 min/day', ['10', '5'], null, 'Take a break', false, '10 min left today'],
    });
    assert.equal(await p.text('.active-banner .on-break'), 'On break — resumes in 00:04:57');
    await p.close();
});
