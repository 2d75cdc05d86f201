import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { normalizeDomainPattern, validateRules, coveringRule, defaultDirectRules } from '../../src/domain.js';

// The host's normaliser tests read the same rows, so the page never accepts what the host refuses.
/** @type {{name: string, input: string, output?: string, error?: string}[]} */
const fixture = readFileSync(new URL('../../../tests/data/domain_patterns.jsonl', import.meta.url), 'utf8')
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line) => JSON.parse(line));

test('pattern normalisation follows the shared fixture', () => {
    assert.ok(fixture.length > 40);
    for (const row of fixture) {
        const result = normalizeDomainPattern(row.input);
        assert.equal(result.ok ? result.pattern : result.error, row.output ?? row.error, row.name);
    }
});

test('normalising a normalised pattern gives it back', () => {
    for (const row of fixture.filter((r) => r.output !== undefined)) {
        const again = normalizeDomainPattern(row.output);
        assert.deepEqual(again, { ok: true, pattern: row.output }, row.name);
    }
    for (const pattern of defaultDirectRules) assert.deepEqual(normalizeDomainPattern(pattern), { ok: true, pattern });
    assert.deepEqual(normalizeDomainPattern(undefined), { ok: false, error: 'invalid_domain' });
});

/** @param {string} id @param {string} pattern @param {boolean} [enabled] */
const rule = (id, pattern, enabled = true) => ({ id, pattern, enabled });

test('list validation reports the first failure', () => {
    const many = Array.from({ length: 129 }, (_, i) => rule(`r${i}`, i === 0 ? 'not a domain' : `d${i}.example`));
    const cases = [
        [[], null],
        [[rule('a', 'example.com'), rule('b', '*.example.com')], null],
        [many, 'too_many_domains'],
        [many.slice(1, 129), null],
        [[rule('a', 'example.com'), rule('b', 'Example.com.')], 'duplicate_domain'],
        [[rule('a', 'example.com'), rule('a', 'other.com')], 'duplicate_domain'],
        [[rule('a', 'example.com', false), rule('b', 'example.com')], 'duplicate_domain'],
        [[rule('a', 'bad domain'), rule('a', 'example.com')], 'invalid_domain'],
        [[rule('a', 'example.com'), rule('a', 'bad domain')], 'invalid_domain'],
    ];
    for (const [list, expected] of cases) assert.equal(validateRules(list), expected, JSON.stringify(list).slice(0, 80));
});

test('covering rule', () => {
    const wildRu = rule('w1', '*.ru');
    const wildExample = rule('w2', '*.example.com');
    const off = rule('w3', '*.org', false);
    const list = [wildRu, wildExample, off, rule('e1', 'example.com'), rule('e2', 'mail.example.com'),
        rule('e3', 'ru'), rule('e4', 'yandex.ru'), rule('e5', 'wiki.org'), rule('e6', 'notexample.com')];
    const cases = [
        ['e1', 'w2'], ['e2', 'w2'], ['e3', null], ['e4', 'w1'], ['e5', null], ['e6', null], ['w2', null], ['w1', null],
    ];
    for (const [id, expected] of cases) {
        const subject = /** @type {any} */ (list.find((r) => r.id === id));
        assert.equal(coveringRule(subject, list)?.id ?? null, expected, id);
    }
    // A wildcard under another wildcard is covered by it.
    assert.equal(coveringRule(rule('x', '*.a.example.com'), list)?.id, 'w2');
});
