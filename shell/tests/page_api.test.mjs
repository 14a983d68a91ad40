// The shell's page API in a fresh JavaScript realm, as the web process extension
// installs it: before any page script, with a native post of the test's own.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const source = readFileSync(process.env.PELTO_PAGE_API, "utf8");
const MAX = 8 * 1024 * 1024;

// A new document: its realm, and the posts that its page API makes.
function openDocument({ answer = (call) => call.reply(true, JSON.stringify(call.command)) } = {}) {
  const realm = vm.createContext({});
  vm.runInContext("var window = globalThis;", realm);
  realm.btoa = (text) => Buffer.from(text, "latin1").toString("base64");
  // What a listener throws is thrown again later, on its own; record it.
  const thrown = [];
  realm.setTimeout = (fn) => {
    try {
      fn();
    } catch (e) {
      thrown.push(e.message);
    }
  };
  const posts = [];
  function post(command, kind, text, reply) {
    const call = { command, kind, text, reply };
    posts.push(call);
    answer(call);
  }
  const factory = vm.runInContext(source, realm, { filename: "page_api.js" });
  const deliver = factory(post);
  const run = (code) => vm.runInContext(code, realm);
  return { realm, posts, deliver, post, factory, run, thrown };
}

// Objects made in the page's realm have its own prototypes: compare plain copies.
const plain = (value) => (value === undefined ? value : JSON.parse(JSON.stringify(value)));
const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value: plain(value) }),
    (error) => ({ ok: false, error: plain(error) }),
  );

test("the page API is a frozen global that no page script can replace", () => {
  const doc = openDocument();
  assert.equal(doc.run("typeof window.__PELTO_SHELL__.invoke"), "function");
  assert.equal(doc.run("Object.isFrozen(window.__PELTO_SHELL__)"), true);
  assert.equal(doc.run("Object.getPrototypeOf(window.__PELTO_SHELL__)"), null);
  doc.run("try { window.__PELTO_SHELL__ = {}; } catch (e) {}");
  doc.run("try { Object.defineProperty(window, '__PELTO_SHELL__', { value: 1 }); } catch (e) {}");
  assert.equal(doc.run("typeof window.__PELTO_SHELL__.invoke"), "function");
  // The same document installed twice keeps the first API.
  assert.equal(doc.factory(doc.post), null);
  assert.equal(doc.run("Object.keys(window).includes('__PELTO_SHELL__')"), false);
});

test("a hostile page learns nothing of a call and cannot change how it travels", async () => {
  const doc = openDocument();
  // Everything a page can reach after the API was installed.
  doc.run(`
    window.seen = [];
    for (const name of ['cmd', 'args', 'key', 'kind', 'text', 'raw', 'reply', 'ok', 'event', 'handler', 'value']) {
      Object.defineProperty(Object.prototype, name, {
        configurable: true,
        set(v) { seen.push(['set', name, v]); },
        get() { seen.push(['get', name]); return undefined; },
      });
    }
    const realStringify = JSON.stringify;
    JSON.stringify = function () { seen.push(['stringify']); return '"forged"'; };
    JSON.parse = function () { seen.push(['parse']); return 'forged'; };
    Reflect.apply = function () { seen.push(['apply']); };
    Object.defineProperty = function () { seen.push(['defineProperty']); };
    Promise.prototype.then = function () { seen.push(['then']); };
    window.Promise = function () { seen.push(['Promise']); };
    window.String = function () { seen.push(['String']); return 'forged'; };
    Uint8Array.prototype.subarray = function () { seen.push(['subarray']); return new Uint8Array(0); };
    window.btoa = function () { seen.push(['btoa']); return ''; };
  `);
  const result = doc.run("window.__PELTO_SHELL__.invoke('tts_speak', { text: 'hi' })");
  assert.equal(doc.posts.length, 1);
  assert.equal(doc.posts[0].command, "tts_speak");
  assert.equal(doc.posts[0].kind, 0);
  // Made by the API's own stringify; the page's prototype getters do not take part
  // in serialising the page's own object's own members.
  assert.equal(doc.posts[0].text, '{"text":"hi"}');
  const bytes = doc.run("window.__PELTO_SHELL__.invoke('plugin:image|from_bytes', new Uint8Array([1, 2, 3]))");
  assert.equal(doc.posts[1].kind, 1);
  assert.equal(doc.posts[1].text, "AQID");
  assert.equal(vm.runInContext("realStringify(seen)", doc.realm), "[]");
  assert.ok(result && bytes);
  // And nothing global names the native post.
  const names = doc.run("Object.getOwnPropertyNames(window)");
  for (const name of names) assert.notEqual(doc.realm[name], doc.post, name);
});

test("a reply settles the call once, with its value or its error", async () => {
  const replies = [];
  const doc = openDocument({ answer: (call) => replies.push(call.reply) });
  const resolved = settle(doc.run("window.__PELTO_SHELL__.invoke('a')"));
  const rejected = settle(doc.run("window.__PELTO_SHELL__.invoke('b')"));
  const malformed = settle(doc.run("window.__PELTO_SHELL__.invoke('c')"));
  replies[0](true, '{"n":1}');
  replies[0](false, '"late"');
  replies[1](false, '"no tts backend"');
  replies[2](true, "{not json");
  assert.deepEqual(await resolved, { ok: true, value: { n: 1 } });
  assert.deepEqual(await rejected, { ok: false, error: "no tts backend" });
  assert.deepEqual(await malformed, { ok: false, error: "malformed reply of the window shell" });
  assert.equal(doc.posts[0].text, "{}", "no arguments travel as an empty object");
});

test("arguments that cannot travel are refused before anything is sent", async () => {
  const doc = openDocument();
  const cases = [
    ["a cycle", "(() => { const a = {}; a.a = a; return a; })()", "cannot be sent"],
    ["a big integer", "({ n: 1n })", "cannot be sent"],
    ["too many bytes", `({ data: 'x'.repeat(${MAX}) })`, "more than the 8388608"],
  ];
  for (const [name, args, text] of cases) {
    const outcome = await settle(doc.run(`window.__PELTO_SHELL__.invoke('pelto_update_chunk', ${args})`));
    assert.equal(outcome.ok, false, name);
    assert.match(outcome.error, new RegExp(text), name);
  }
  assert.equal(doc.posts.length, 0);
  // Just within the bound, the call goes.
  const edge = `({ d: 'x'.repeat(${MAX - 8}) })`;
  await doc.run(`window.__PELTO_SHELL__.invoke('pelto_update_chunk', ${edge})`);
  assert.equal(doc.posts.length, 1);
  assert.equal(doc.posts[0].text.length, MAX);
});

test("a byte body travels as the base64 of exactly its bytes, across slice edges", () => {
  const doc = openDocument();
  const size = 0x8000 * 2 + 5;
  doc.run(`
    var buffer = new ArrayBuffer(${size} + 10);
    var all = new Uint8Array(buffer);
    for (var i = 0; i < all.length; i++) all[i] = (i * 7) & 255;
    window.__PELTO_SHELL__.invoke('x', new Uint8Array(buffer, 3, ${size}));
    window.__PELTO_SHELL__.invoke('y', buffer);
  `);
  const expected = Buffer.alloc(size);
  for (let i = 0; i < size; i++) expected[i] = ((i + 3) * 7) & 255;
  assert.equal(doc.posts[0].kind, 1);
  assert.equal(doc.posts[0].text, expected.toString("base64"));
  assert.equal(Buffer.from(doc.posts[1].text, "base64").length, size + 10);
});

test("events reach the document's listeners until they unlisten", async () => {
  const doc = openDocument({ answer: (call) => call.reply(true, "null") });
  doc.run(`
    window.got = [];
    window.stop = null;
    window.__PELTO_SHELL__.listen('pelto://update-progress', function (e) { got.push(['a', e]); })
      .then(function (unlisten) { window.stop = unlisten; });
    window.__PELTO_SHELL__.listen('pelto://update-progress', function () { throw new Error('listener failed'); });
    window.__PELTO_SHELL__.listen('other', function (e) { got.push(['b', e]); });
  `);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(doc.posts[0].command, "plugin:event|listen");
  assert.deepEqual(JSON.parse(doc.posts[0].text), { event: "pelto://update-progress", handler: 1 });
  doc.deliver("pelto://update-progress", '{"received":1,"total":2,"percent":50}');
  doc.deliver("pelto://update-progress", "not json");  // dropped
  const got = JSON.parse(doc.run("JSON.stringify(got)"));
  assert.deepEqual(got, [["a", { event: "pelto://update-progress", id: 1, payload: { received: 1, total: 2, percent: 50 } }]]);
  assert.deepEqual(doc.thrown, ["listener failed"]);
  await doc.run("window.stop()");
  assert.equal(doc.posts.at(-1).command, "plugin:event|unlisten");
  doc.deliver("pelto://update-progress", "1");
  assert.equal(JSON.parse(doc.run("JSON.stringify(got)")).length, 1);
});

test("a handler hears only what comes after the shell admitted its listen", async () => {
  const replies = [];
  const doc = openDocument({ answer: (call) => replies.push(call) });
  doc.run(`
    window.got = [];
    window.outcomes = [];
    const S = window.__PELTO_SHELL__;
    S.listen('e', function (e) { got.push(['admitted', e.payload]); })
      .then(function () { outcomes.push('admitted'); }, function (e) { outcomes.push('admitted refused: ' + e); });
    S.listen('e', function (e) { got.push(['refused', e.payload]); })
      .then(function () { outcomes.push('refused resolved'); }, function (e) { outcomes.push(String(e)); });
  `);
  assert.equal(replies.length, 2);
  doc.deliver("e", "1"); // before either answer: nobody has been admitted yet
  replies[0].reply(true, "null");
  doc.deliver("e", "2"); // the first is admitted, from its reply on, before its promise settles
  replies[1].reply(false, '"Command plugin:event|listen not allowed by ACL"');
  doc.deliver("e", "3");
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(JSON.parse(doc.run("JSON.stringify(got)")), [["admitted", 2], ["admitted", 3]]);
  assert.deepEqual(JSON.parse(doc.run("JSON.stringify(outcomes)")), [
    "admitted",
    "Command plugin:event|listen not allowed by ACL",
  ]);
});

test("a page whose every listen is refused hears nothing, however many are in flight", async () => {
  const pending = [];
  const doc = openDocument({ answer: (call) => pending.push(call) });
  // A page that listens again and again, while events keep arriving.
  doc.run(`
    window.heard = 0;
    window.refused = 0;
    window.spin = function () {
      window.__PELTO_SHELL__.listen('relay', function () { heard++; }).then(null, function () { refused++; });
    };
  `);
  let sent = 0;
  for (let round = 0; round < 200; round++) {
    doc.run("spin(); spin();");
    doc.deliver("relay", String(++sent));
    if (round % 3 === 0) pending.shift().reply(false, '"Command plugin:event|listen not allowed by ACL"');
  }
  while (pending.length) {
    doc.deliver("relay", String(++sent));
    pending.shift().reply(false, '"refused"');
  }
  doc.deliver("relay", String(++sent));
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(doc.run("heard"), 0);
  assert.equal(doc.run("refused"), 400);
});

test("a failed or malformed listen reply registers nothing, and unlisten goes once", async () => {
  const doc = openDocument({
    answer: (call) => {
      const args = JSON.parse(call.text);
      if (call.command === "plugin:event|listen" && args.event === "broken") call.reply(true, "{oops");
      else call.reply(true, "null");
    },
  });
  doc.run(`
    window.got = [];
    window.broken = null;
    window.__PELTO_SHELL__.listen('broken', function () { got.push('broken'); })
      .then(null, function (e) { window.broken = String(e); });
    window.__PELTO_SHELL__.listen('e', function (e) { got.push(e.payload); })
      .then(function (unlisten) { window.stop = unlisten; });
  `);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(doc.run("broken"), "malformed reply of the window shell");
  doc.deliver("broken", "1");
  doc.deliver("e", "2");
  await doc.run("window.stop()");
  await doc.run("window.stop()");
  doc.deliver("e", "3");
  assert.deepEqual(JSON.parse(doc.run("JSON.stringify(got)")), [2]);
  // The shell counts a document's listeners: a second unlisten would take away
  // another listener of the same event.
  assert.equal(doc.posts.filter((p) => p.command === "plugin:event|unlisten").length, 1);
});
