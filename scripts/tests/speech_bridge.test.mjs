import { test } from "node:test";
import assert from "node:assert/strict";

import { APP_SCRIPT, DOMAIN, frame, openPage, settle } from "./page.mjs";

const OWN = "https://app." + DOMAIN;

function speak(fields) {
  return { type: "pelto.tts.speak", ...fields };
}

// The shell's answer to the probe stays open until the test resolves it.
function pendingShell() {
  let answer;
  const probe = new Promise((resolve) => (answer = resolve));
  return {
    answer: (value) => answer(value),
    shell: (cmd) => (cmd === "tts_available" ? probe : Promise.resolve(null)),
  };
}

test("the bridge marks the document as a desktop one", () => {
  const page = openPage().run();
  assert.equal(page.window.__PELTO_DESKTOP_BRIDGE_INSTALLED__, true);
  assert.equal(page.window.__PELTO_DESKTOP__, true);
  assert.equal(page.messageListeners().length, 1);
});

test("the configured script names the platform's domain", () => {
  assert.ok(!APP_SCRIPT.includes("@PELTO_DOMAIN@"));
  assert.ok(APP_SCRIPT.includes(`"${DOMAIN}"`));
});

test("a second copy of the script installs one listener and asks the shell once", async () => {
  const page = openPage().run().run();
  assert.equal(page.messageListeners().length, 1);
  page.send(speak({ text: "salam" }));
  await settle();
  assert.deepEqual(
    page.invokes.map((i) => i.cmd),
    ["tts_available", "tts_speak"],
  );
});

test("messages from trusted origins are answered, others dropped before any probe", async () => {
  const cases = [
    [OWN, true],
    ["https://" + DOMAIN, true],
    ["https://www." + DOMAIN, true],
    ["https://a.b.c." + DOMAIN, true],
    ["http://" + DOMAIN + ":8443", true],
    ["wss://x." + DOMAIN, true],
    ["http://localhost:5173", true],
    ["http://127.0.0.1:8080", true],
    ["https://evil" + DOMAIN, false],
    ["https://" + DOMAIN + ".evil.example", false],
    ["https://example.com", false],
    ["https://127.0.0.2", false],
    ["not a url", false],
    ["", false],
    ["null", false],
  ];
  for (const [origin, trusted] of cases) {
    const page = openPage().run();
    page.send(speak({ text: "salam" }), { origin, source: frame() });
    await settle();
    assert.equal(page.invokes.length > 0, trusted, `origin ${JSON.stringify(origin)}`);
  }
});

test("the page's own origin is trusted, whatever its host", async () => {
  const page = openPage({ href: "https://mirror.example.org/app/x" }).run();
  page.send(speak({ text: "salam" }), { origin: "https://mirror.example.org" });
  await settle();
  assert.equal(page.invokes.length, 2);
});

test("an opaque origin is trusted only from the opaque page itself", async () => {
  const self = openPage({ href: "https://x.example/", origin: "null" }).run();
  self.send({ type: "pelto.tts.ping" }, { origin: "null" });
  await settle();
  assert.deepEqual(self.posted, [{ target: "self", message: { type: "pelto.tts.pong" }, targetOrigin: "*" }]);

  // A sandboxed frame is "null" too, but it is not the page.
  const framed = openPage({ href: "https://x.example/", origin: "null" }).run();
  const sandboxed = frame();
  framed.send({ type: "pelto.tts.ping" }, { origin: "null", source: sandboxed });
  await settle();
  assert.equal(framed.invokes.length, 0);
  assert.equal(sandboxed.posted.length, 0);
});

test("messages that are not speech requests are ignored", async () => {
  const page = openPage().run();
  for (const data of [null, undefined, 0, "pelto.tts.speak", {}, { type: 5 }, { type: "pelto.ttsx" },
    { type: "other.tts.speak", text: "a" }, { type: "pelto.tts.pong" }, { type: "pelto.tts.volume", text: "a" }]) {
    page.send(data);
  }
  await settle();
  assert.deepEqual(page.invokes, []);
  assert.deepEqual(page.posted, []);
});

test("speak cuts the text to 400 code units, then trims it", async () => {
  const cases = [
    // the cut comes first: the space at index 399 is trimmed away afterwards
    [" " + "a".repeat(398) + " " + "b".repeat(100), "a".repeat(398)],
    ["x".repeat(500), "x".repeat(400)],
    ["  \n salam \t", "salam"],
    // a surrogate pair across the cut is dropped whole: a lone half is no text
    // and would make the whole message unreadable as JSON on the shell's side
    ["a".repeat(399) + "\u{1F4E1}", "a".repeat(399)],
    ["a".repeat(398) + "\u{1F4E1}", "a".repeat(398) + "\u{1F4E1}"],
  ];
  for (const [text, spoken] of cases) {
    const page = openPage().run();
    page.send(speak({ text }));
    await settle();
    assert.deepEqual(page.invokes[1], { cmd: "tts_speak", args: { text: spoken, lang: "fa-IR", rate: 1 } });
  }
});

test("speak with blank or missing text does nothing and does not probe", async () => {
  for (const text of ["", "   ", "\n\t ", undefined, 42, ["a"], { length: 3 }]) {
    const page = openPage().run();
    page.send(speak({ text }));
    await settle();
    assert.deepEqual(page.invokes, [], `text ${JSON.stringify(text)}`);
  }
});

test("speak passes the language and rate, with defaults for unusable ones", async () => {
  const cases = [
    [{}, "fa-IR", 1],
    [{ lang: "en-US", rate: 1.5 }, "en-US", 1.5],
    [{ lang: "" }, "", 1],
    [{ lang: 7 }, "fa-IR", 1],
    [{ lang: null }, "fa-IR", 1],
    [{ rate: 2 }, "fa-IR", 2],
    [{ rate: 0.1 }, "fa-IR", 0.1],
    [{ rate: 0 }, "fa-IR", 1],
    [{ rate: -1 }, "fa-IR", 1],
    [{ rate: 2.5 }, "fa-IR", 1],
    [{ rate: "1.5" }, "fa-IR", 1],
    [{ rate: NaN }, "fa-IR", 1],
    [{ rate: Infinity }, "fa-IR", 1],
  ];
  for (const [fields, lang, rate] of cases) {
    const page = openPage().run();
    page.send(speak({ text: "salam", ...fields }));
    await settle();
    assert.deepEqual(page.invokes[1], { cmd: "tts_speak", args: { text: "salam", lang, rate } },
      JSON.stringify(fields));
  }
});

test("without native speech, speak and ping stay silent", async () => {
  const shells = {
    "no page API": null,
    "answers false": () => Promise.resolve(false),
    "answers null": () => Promise.resolve(null),
    "rejects": () => Promise.reject(new Error("not allowed")),
    "throws": () => {
      throw new Error("boom");
    },
    "returns no promise": () => true,
    "returns a then that throws": () => ({ then() { throw new Error("boom"); } }),
  };
  for (const [name, shell] of Object.entries(shells)) {
    const page = openPage({ shell }).run();
    const source = frame();
    page.send(speak({ text: "salam" }));
    page.send({ type: "pelto.tts.ping" }, { source });
    await settle();
    assert.deepEqual(page.invokes.map((i) => i.cmd).filter((c) => c !== "tts_available"), [], name);
    assert.ok(page.invokes.length <= 1, name);
    assert.deepEqual(source.posted, [], name);
    assert.deepEqual(page.posted, [], name);
  }
});

test("a failing speak or stop reaches the page as nothing: no unhandled rejection", async () => {
  const unhandled = [];
  const record = (reason) => unhandled.push(String(reason));
  process.on("unhandledRejection", record);
  try {
    const failures = {
      "rejects": () => Promise.reject(new Error("no tts backend")),
      "a thenable that rejects": () => ({ then(_, reject) { reject(new Error("no tts backend")); } }),
      "a then that throws": () => ({ then() { throw new Error("boom"); } }),
    };
    for (const [name, failing] of Object.entries(failures)) {
      const page = openPage({ shell: (cmd) => (cmd === "tts_available" ? Promise.resolve(true) : failing()) }).run();
      page.send(speak({ text: "salam" }));
      await settle();
      page.send({ type: "pelto.tts.stop" });
      page.send(speak({ text: "again" }));
      await settle();
      await settle();
      assert.deepEqual(page.invokes.map((i) => i.cmd), ["tts_available", "tts_speak", "tts_stop", "tts_speak"],
        name);
      assert.deepEqual(page.posted, [], name);
    }
  } finally {
    process.off("unhandledRejection", record);
  }
  assert.deepEqual(unhandled, []);
});

test("a page API without an invoke function means no native speech", async () => {
  const page = openPage({ shell: null });
  page.window.__PELTO_SHELL__ = { invoke: "not a function" };
  page.run();
  page.send({ type: "pelto.tts.ping" });
  await settle();
  assert.deepEqual(page.posted, []);
});

test("ping is answered to its source with the sender's origin", async () => {
  const page = openPage().run();
  const source = frame();
  page.send({ type: "pelto.tts.ping" }, { origin: "https://www." + DOMAIN, source });
  await settle();
  assert.deepEqual(source.posted, [{ message: { type: "pelto.tts.pong" }, targetOrigin: "https://www." + DOMAIN }]);
  assert.deepEqual(Object.keys(source.posted[0].message), ["type"]);
});

test("ping without a source is answered to the page's own window", async () => {
  const page = openPage().run();
  page.send({ type: "pelto.tts.ping" }, { source: null });
  await settle();
  assert.deepEqual(page.posted, [{ target: "self", message: { type: "pelto.tts.pong" }, targetOrigin: OWN }]);
});

test("a failing post of the pong is ignored", async () => {
  const page = openPage().run();
  const source = { postMessage() { throw new Error("detached"); } };
  page.send({ type: "pelto.tts.ping" }, { source });
  await settle();
  page.send(speak({ text: "still here" }));
  await settle();
  assert.equal(page.invokes.at(-1).cmd, "tts_speak");
});

test("stop acts only once native speech is known to be available", async () => {
  // before any probe: dropped, and no probe is started
  const fresh = openPage().run();
  fresh.send({ type: "pelto.tts.stop" });
  await settle();
  assert.deepEqual(fresh.invokes, []);

  // after a probe that answered true
  const ready = openPage().run();
  ready.send({ type: "pelto.tts.ping" });
  await settle();
  ready.send({ type: "pelto.tts.stop" });
  await settle();
  assert.deepEqual(ready.invokes, [
    { cmd: "tts_available", args: {} },
    { cmd: "tts_stop", args: {} },
  ]);

  // after a probe that answered false
  const none = openPage({ shell: () => Promise.resolve(false) }).run();
  none.send({ type: "pelto.tts.ping" });
  await settle();
  none.send({ type: "pelto.tts.stop" });
  await settle();
  assert.deepEqual(none.invokes.map((i) => i.cmd), ["tts_available"]);
});

test("the shell is probed once per document; requests during the probe see false", async () => {
  const { answer, shell } = pendingShell();
  const page = openPage({ shell }).run();
  page.send(speak({ text: "first" }));
  page.send(speak({ text: "during the probe" }));
  page.send({ type: "pelto.tts.stop" });
  page.send({ type: "pelto.tts.ping" });
  await settle();
  assert.deepEqual(page.invokes.map((i) => i.cmd), ["tts_available"]);
  assert.deepEqual(page.posted, []);

  answer(1);  // truthy counts as available
  await settle();
  page.send(speak({ text: "after" }));
  page.send({ type: "pelto.tts.ping" });
  await settle();
  assert.deepEqual(
    page.invokes.map((i) => [i.cmd, i.args.text]),
    [["tts_available", undefined], ["tts_speak", "first"], ["tts_speak", "after"]],
  );
  assert.equal(page.posted.length, 1);
});

test("a child frame gets the bridge and the scope decision, and is not navigated", async () => {
  const page = openPage({
    href: "https://app." + DOMAIN + "/",
    panelUrl: OWN + "/app/amber-tide-relay",
    topFrame: false,
  }).run();
  assert.equal(page.messageListeners().length, 1);
  assert.equal(typeof page.window.__plScopeTarget, "function");
  assert.deepEqual(page.replaced, []);
});
