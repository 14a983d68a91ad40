// Debug quoting read back by a JavaScript engine: every text of the seed corpus
// and many random ones are quoted by the helper program, and each literal, run as
// strict code, must be one string literal whose value is the text (each ill-formed
// UTF-8 sequence read as U+FFFD, as the WHATWG decoder reads it).
//   PELTO_QUOTE_HELPER  the helper program
//   PELTO_QUOTE_CORPUS  the seed corpus folder
//   PELTO_QUOTE_SEED    the seed of the random texts (default fixed)
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import vm from "node:vm";
import { generator } from "../../../tests/support/seeded_random.mjs";

const helper = process.env.PELTO_QUOTE_HELPER;
const corpus = process.env.PELTO_QUOTE_CORPUS;
const seed = Number(process.env.PELTO_QUOTE_SEED ?? 20260101) >>> 0;
const RANDOM_TEXTS = 50000;

function utf8(codePoint) {
  // Also encodes surrogates, which makes ill-formed sequences on purpose.
  if (codePoint < 0x80) return [codePoint];
  if (codePoint < 0x800) return [0xc0 | (codePoint >> 6), 0x80 | (codePoint & 0x3f)];
  if (codePoint < 0x10000) {
    return [0xe0 | (codePoint >> 12), 0x80 | ((codePoint >> 6) & 0x3f), 0x80 | (codePoint & 0x3f)];
  }
  return [0xf0 | (codePoint >> 18), 0x80 | ((codePoint >> 12) & 0x3f), 0x80 | ((codePoint >> 6) & 0x3f),
    0x80 | (codePoint & 0x3f)];
}

function randomText(random) {
  const pick = (n) => Math.floor(random() * n);
  const ranges = [
    [0x00, 0x7f], [0x00, 0x20], [0x22, 0x22], [0x5c, 0x5c], [0x30, 0x39], [0x7f, 0xa0], [0xa0, 0x3ff],
    [0x300, 0x36f], [0x600, 0x6ff], [0x2000, 0x206f], [0x2028, 0x2029], [0xd800, 0xdfff], [0xe000, 0xf8ff],
    [0xfe00, 0xffff], [0x10000, 0x1ffff], [0xe0000, 0xe01ef], [0xf0000, 0x10ffff], [0x0, 0x10ffff],
  ];
  const bytes = [];
  for (let n = pick(12); n > 0; n--) {
    if (random() < 0.1) {
      bytes.push(pick(256));  // any byte, well-formed or not
      continue;
    }
    const [low, high] = ranges[pick(ranges.length)];
    bytes.push(...utf8(low + pick(high - low + 1)));
    if (random() < 0.05) bytes.pop();  // a cut sequence
  }
  return Buffer.from(bytes);
}

function quoteAll(texts) {
  const input = Buffer.concat(texts.flatMap((t) => {
    const length = Buffer.alloc(4);
    length.writeUInt32LE(t.length);
    return [length, t];
  }));
  const run = spawnSync(helper, [], { input, maxBuffer: 1 << 30 });
  assert.equal(run.status, 0, "the helper failed: " + run.stderr);
  const out = [];
  for (let at = 0; at < run.stdout.length;) {
    const length = run.stdout.readUInt32LE(at);
    out.push(run.stdout.subarray(at + 4, at + 4 + length).toString("utf8"));
    at += 4 + length;
  }
  assert.equal(out.length, texts.length);
  return out;
}

const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
const context = vm.createContext({});

function check(texts) {
  const literals = quoteAll(texts);
  const failures = [];
  texts.forEach((text, i) => {
    const literal = literals[i];
    const expected = decoder.decode(text);
    try {
      // As an accessor's name only a single string literal may stand there.
      const names = vm.runInContext(
        `"use strict"; Object.getOwnPropertyNames({ get ${literal}() { return 0; } })`, context);
      const value = vm.runInContext(`"use strict"; (${literal});`, context);
      if (names.length !== 1 || names[0] !== expected || value !== expected) {
        failures.push(`${JSON.stringify(text.toString("latin1"))} quotes as ${literal}, read back as ` +
          JSON.stringify(value));
      }
    } catch (error) {
      failures.push(`${JSON.stringify(text.toString("latin1"))} quotes as ${literal}: ${error.message}`);
    }
  });
  assert.deepEqual(failures.slice(0, 20), [], `${failures.length} texts do not read back`);
}

test("the helper and the corpus are given", () => {
  assert.ok(helper, "PELTO_QUOTE_HELPER is not set");
  assert.ok(corpus, "PELTO_QUOTE_CORPUS is not set");
});

test("every text of the seed corpus reads back", () => {
  const files = readdirSync(corpus);
  assert.ok(files.length > 10, "the seed corpus is missing");
  check(files.map((f) => readFileSync(join(corpus, f))));
});

test(`random texts read back (seed ${seed})`, () => {
  const random = generator(seed);
  const texts = [];
  for (let i = 0; i < RANDOM_TEXTS; i++) texts.push(randomText(random));
  check(texts);
});
