import { test } from "node:test";
import assert from "node:assert/strict";

import { DOMAIN, MemoryStorage, openPage } from "./page.mjs";

const HOST = "https://app." + DOMAIN;
const START = HOST + "/app/amber-tide-relay?standalone=1&sv=1.0.0.11";
const KEY = "pelto.scope.bounce";

// The decision function alone, from a document that navigates nowhere.
const scopeTarget = openPage({ topFrame: false }).run().window.__plScopeTarget;

test("scopeTarget decides by origin, panel path, kept parameters and the launcher entry page", () => {
  const cases = [
    // [start, here, ref, expected]
    [START, HOST + "/", "", START],
    [START, HOST, "", START],
    [START, HOST + "/index.html", "", START],
    [START, HOST + "/index.htm", "", START],
    [START, HOST + "/home", "", START],
    [START, HOST + "/home/", "", ""],
    [START, HOST + "/Home", "", ""],
    [START, HOST + "/INDEX.HTML", "", ""],
    [START, HOST + "/#frag", "", START],
    [START, HOST + "/?utm=1", "", START],
    // kept parameters, even empty
    ...["auth", "next", "redirect", "share", "pelto_sso", "signin", "login", "ticket"].map((k) =>
      [START, HOST + "/?" + k + "=x", "", ""]),
    [START, HOST + "/?next", "", ""],
    [START, HOST + "/?a=1&next=", "", ""],
    [START, HOST + "/?nextx=1", "", START],
    // inside the own panel
    [START, HOST + "/app/amber-tide-relay", HOST + "/", ""],
    [START, HOST + "/app/amber-tide-relay/settings", HOST + "/", ""],
    [START, HOST + "/app/amber-tide-relay?x=1", HOST + "/", ""],
    // only begins with the panel's letters: outside it
    [START, HOST + "/app/amber-tide-relayx", HOST + "/", START],
    [START, HOST + "/app/amber-tide-relayx", "", ""],
    // another panel, opened by the launcher or not
    [START, HOST + "/app/other", HOST + "/", START],
    [START, HOST + "/app/other", HOST + "/home", START],
    [START, HOST + "/app/other", HOST + "/app/amber-tide-relay", ""],
    [START, HOST + "/app/other", "https://elsewhere.example/", ""],
    [START, HOST + "/app/other", "https://www." + DOMAIN + "/", ""],
    [START, HOST + "/app/other", "not a url", ""],
    [START, HOST + "/app/other", "", ""],
    [START, HOST + "/api/session", "", ""],
    [START, HOST + "/signin", "", ""],
    [START, HOST + "/app/other?next=/x", HOST + "/", ""],
    // other origins are not the guard's to judge
    [START, "https://www." + DOMAIN + "/", "", ""],
    [START, HOST + ":8443/", "", ""],
    [START, "http://app." + DOMAIN + "/", "", ""],
    [START, "https://elsewhere.example/", HOST + "/", ""],
    // start addresses that are no panel page
    [HOST + "/", HOST + "/", "", ""],
    [HOST + "/apps/x", HOST + "/", "", ""],
    [HOST + "/app/", HOST + "/", "", ""],
    [HOST + "/app", HOST + "/", "", ""],
    [HOST + "/app//x", HOST + "/", "", ""],
    [HOST + "/app/browser", HOST + "/", "", ""],
    [HOST + "/app/browser/tab", HOST + "/", "", ""],
    // a deeper start path names its first panel segment
    [HOST + "/app/amber-tide-relay/start", HOST + "/app/amber-tide-relay/x", HOST + "/", ""],
    [HOST + "/app/amber-tide-relay/start", HOST + "/", "", HOST + "/app/amber-tide-relay/start"],
    // serialised start, not the text as given
    ["HTTPS://APP." + DOMAIN.toUpperCase() + "/app/p", HOST + "/", "", HOST + "/app/p"],
    // unparsable input
    ["", HOST + "/", "", ""],
    [START, "", "", ""],
    ["/app/amber-tide-relay", HOST + "/", "", ""],
    [START, "/", "", ""],
    ["data:text/html,x", "data:text/html,y", "", ""],
  ];
  for (const [start, here, ref, expected] of cases) {
    assert.equal(scopeTarget(start, here, ref), expected, JSON.stringify({ start, here, ref }));
  }
});

test("scopeTarget changes nothing and can be called freely", () => {
  const page = openPage({ topFrame: false }).run();
  page.window.__plScopeTarget(START, HOST + "/", "");
  assert.deepEqual(page.replaced, []);
  assert.equal(page.storage.getItem(KEY), null);
});

function land(storage, now, href = HOST + "/") {
  return openPage({ href, panelUrl: START, storage, now }).run();
}

test("landing on the launcher returns to the start address and records the bounce", () => {
  const storage = new MemoryStorage();
  const page = land(storage, 1000);
  assert.deepEqual(page.replaced, [START]);
  assert.equal(storage.getItem(KEY), '{"n":1,"t":1000}');
});

test("three returns within 15 s of each other are followed by no fourth", () => {
  const storage = new MemoryStorage();
  assert.deepEqual(land(storage, 1000).replaced, [START]);
  assert.deepEqual(land(storage, 15999).replaced, [START]);
  assert.deepEqual(land(storage, 30998).replaced, [START]);
  assert.equal(storage.getItem(KEY), '{"n":3,"t":30998}');
  assert.deepEqual(land(storage, 31000).replaced, []);
  // the record is left as it was, so the 15 s count from the last return
  assert.equal(storage.getItem(KEY), '{"n":3,"t":30998}');
  assert.deepEqual(land(storage, 45997).replaced, []);
  assert.deepEqual(land(storage, 45998).replaced, [START]);
  assert.equal(storage.getItem(KEY), '{"n":1,"t":45998}');
});

test("a return 15 s or more after the previous one starts the count again", () => {
  const storage = new MemoryStorage();
  land(storage, 1000);
  land(storage, 2000);
  assert.equal(storage.getItem(KEY), '{"n":2,"t":2000}');
  land(storage, 17000);
  assert.equal(storage.getItem(KEY), '{"n":1,"t":17000}');
});

test("unusable records count as no return", () => {
  const cases = [
    ['{"n":5}', 1],
    ['{"t":990}', 1],
    ['{"n":"2","t":990}', 1],
    ['{"n":2,"t":"990"}', 1],
    ["null", 1],
    ["7", 1],
    ['{"n":2.9,"t":990}', 3],
    ['{"n":4294967298,"t":990}', 3],
  ];
  for (const [record, written] of cases) {
    const storage = new MemoryStorage({ [KEY]: record });
    const page = land(storage, 1000);
    assert.deepEqual(page.replaced, [START], record);
    assert.equal(storage.getItem(KEY), `{"n":${written},"t":1000}`, record);
  }
});

test("pages that the guard leaves alone leave the record alone", () => {
  const storage = new MemoryStorage();
  for (const href of [START, HOST + "/app/amber-tide-relay/x", HOST + "/?next=1", "https://elsewhere.example/"]) {
    assert.deepEqual(land(storage, 1000, href).replaced, [], href);
  }
  assert.equal(storage.getItem(KEY), null);
});

test("a page opened by the launcher entry page is returned", () => {
  const page = openPage({ href: HOST + "/app/other", referrer: HOST + "/", panelUrl: START }).run();
  assert.deepEqual(page.replaced, [START]);
});

test("a referrer that cannot be read counts as none", () => {
  const other = openPage({ href: HOST + "/app/other", referrerThrows: true, panelUrl: START }).run();
  assert.deepEqual(other.replaced, []);
  const entry = openPage({ href: HOST + "/", referrerThrows: true, panelUrl: START }).run();
  assert.deepEqual(entry.replaced, [START]);
});

test("without a start address the guard does nothing", () => {
  for (const panelUrl of [undefined, "", null, 5, ["x"]]) {
    const page = openPage({ href: HOST + "/", panelUrl }).run();
    assert.deepEqual(page.replaced, [], String(panelUrl));
    assert.equal(page.window.__PL_SCOPE_GUARD__, true);
  }
});

test("a second copy of the script runs no second guard", () => {
  const storage = new MemoryStorage();
  const page = openPage({ href: HOST + "/", panelUrl: START, storage }).run().run();
  assert.deepEqual(page.replaced, [START]);
  assert.equal(storage.getItem(KEY), '{"n":1,"t":1700000000000}');
});

test("a child frame is never navigated", () => {
  const page = openPage({ href: HOST + "/", panelUrl: START, topFrame: false }).run();
  assert.deepEqual(page.replaced, []);
});

test("with storage refused, the count rides in the address as plb", () => {
  const visit = (href) => openPage({ href, panelUrl: START, storage: null }).run().replaced;
  assert.deepEqual(visit(HOST + "/"), [START + "&plb=1"]);
  assert.deepEqual(visit(HOST + "/?plb=1"), [START + "&plb=2"]);
  assert.deepEqual(visit(HOST + "/?plb=2"), []);
  assert.deepEqual(visit(HOST + "/?x=1&plb=7"), []);
  // the first "?plb=" or "&plb=" with digits counts, also in the fragment
  assert.deepEqual(visit(HOST + "/?plb=&x=1#&plb=2"), []);
  assert.deepEqual(visit(HOST + "/?xplb=5"), [START + "&plb=1"]);
  assert.deepEqual(visit(HOST + "/?plb=x"), [START + "&plb=1"]);
});

test("the plb count replaces an earlier value of the start address", () => {
  const start = HOST + "/app/amber-tide-relay?plb=9&a=1";
  const page = openPage({ href: HOST + "/?plb=1", panelUrl: start, storage: null }).run();
  assert.deepEqual(page.replaced, [HOST + "/app/amber-tide-relay?plb=2&a=1"]);
  const bare = openPage({ href: HOST + "/", panelUrl: HOST + "/app/p", storage: null }).run();
  assert.deepEqual(bare.replaced, [HOST + "/app/p?plb=1"]);
});

test("a record that is not JSON, or a write that fails, also falls back to plb", () => {
  const broken = new MemoryStorage({ [KEY]: "{not json" });
  assert.deepEqual(land(broken, 1000).replaced, [START + "&plb=1"]);
  assert.equal(broken.getItem(KEY), "{not json");

  const full = new MemoryStorage();
  full.refuseWrites = true;
  assert.deepEqual(land(full, 1000).replaced, [START + "&plb=1"]);
});

test("a navigation that throws leaves the page undisturbed", () => {
  const page = openPage({ href: HOST + "/", panelUrl: START, replaceThrows: true });
  assert.doesNotThrow(() => page.run());
  assert.deepEqual(page.replaced, []);
});
