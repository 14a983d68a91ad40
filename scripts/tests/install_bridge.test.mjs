import { test } from "node:test";
import assert from "node:assert/strict";

import { DOMAIN, frame, openPage, settle } from "./page.mjs";

const HOST = "https://app." + DOMAIN;
const PANEL = HOST + "/app/lumvar-desktop";
const FILE = "https://cdn." + DOMAIN + "/files/App%20Setup.exe?v=2";
const WEB = { Response, Headers, ReadableStream, ReadableStreamDefaultReader, AbortController, btoa };
const ABORTED = (() => {
  const ac = new AbortController();
  ac.abort();
  return ac.signal.reason.message;
})();

// A response body that the test feeds piece by piece. It errors when the
// request is aborted, as a browser's body does; once aborted or let go by the
// reader, what the test still feeds is dropped.
function feed() {
  let controller;
  let open = true;
  const body = { cancelled: false };
  body.stream = new ReadableStream({
    start(c) {
      controller = c;
    },
    cancel() {
      body.cancelled = true;
      open = false;
    },
  });
  body.push = (bytes) => open && controller.enqueue(bytes);
  body.end = () => {
    if (open) controller.close();
    open = false;
  };
  body.follow = (signal) =>
    signal &&
    signal.addEventListener("abort", () => {
      if (open) controller.error(signal.reason);
      open = false;
    });
  return body;
}

function bytes(length, seed = 0) {
  const out = new Uint8Array(length);
  for (let i = 0; i < length; i++) out[i] = (i * 31 + seed) & 0xff;
  return out;
}

// Answers fetch with `respond(url, init)`; a pending fetch rejects on abort.
function network(respond) {
  const requests = [];
  const fetch = (url, init) => {
    requests.push({ url, init });
    return new Promise((resolve, reject) => {
      const signal = init && init.signal;
      if (signal) signal.addEventListener("abort", () => reject(signal.reason));
      Promise.resolve().then(() => respond(url, init)).then(resolve, reject);
    });
  };
  return { fetch, requests };
}

function serve(body, { status = 200, headers = {} } = {}) {
  return (url, init) => {
    body.follow(init.signal);
    return new Response(body.stream, { status, headers });
  };
}

const notFound = () => new Response("missing", { status: 404 });

// The shell's side of the catalogue commands; `answers` overrides one command
// with a function of its arguments.
function catalogueShell(answers = {}) {
  return (cmd, args) => {
    if (answers[cmd]) return answers[cmd](args);
    switch (cmd) {
      case "pelto_lumvar_begin":
        return Promise.resolve("/tmp/pelto-lumvar/" + args.filename);
      case "pelto_lumvar_chunk":
        return Promise.resolve(0);
      case "pelto_lumvar_install":
        return Promise.resolve({ exit: 0 });
      case "pelto_lumvar_cancel":
        return Promise.resolve(null);
      case "pelto_lumvar_installed":
        return Promise.resolve([]);
      case "pelto_lumvar_launch":
        return Promise.resolve(null);
      default:
        return Promise.reject("Command " + cmd + " not found");
    }
  };
}

function openCatalogue({ href = PANEL, shell = catalogueShell(), respond = notFound, globals = {} } = {}) {
  const net = network(respond);
  const page = openPage({ href, shell, globals: { ...WEB, fetch: net.fetch, ...globals } }).run();
  page.requests = net.requests;
  return page;
}

// Every reply goes to the page's own window, to the origin it had at
// activation, with the reply mark first.
function replies(page, origin = new URL(PANEL).origin) {
  return page.posted.map((p) => {
    assert.equal(p.target, "self");
    assert.equal(p.targetOrigin, origin);
    assert.equal(Object.keys(p.message)[0], "peltoLumvarReply");
    assert.equal(p.message.peltoLumvarReply, 1);
    const { peltoLumvarReply, ...rest } = p.message;
    return rest;
  });
}

// The replies after the activation's hello.
function after(page) {
  const all = replies(page);
  assert.deepEqual(all[0], { op: "hello", ok: true });
  return all.slice(1);
}

function states(page) {
  return after(page)
    .filter((m) => m.op === "state")
    .map((m) => m.state);
}

function commands(page) {
  return page.invokes.map((i) => i.cmd);
}

function install(page, fields = {}) {
  page.send({ peltoLumvar: 1, op: "install", key: "app", url: FILE, ...fields });
  return settle();
}

test("the bridge wakes on the catalogue panel's pages and greets them once", () => {
  const cases = [
    ["/app/lumvar-desktop", true],
    ["/app/lumvar-desktop/", true],
    ["/app/lumvar-desktop/apps/7", true],
    ["/app/lumvar-desktop?tab=mine#top", true],
    ["/app/lumvar-desktopx", false],
    ["/app/lumvar-desktop.html", false],
    ["/app/Lumvar-desktop", false],
    ["/x/app/lumvar-desktop", false],
    ["/app/lumvar", false],
    ["/app/amber-tide-relay", false],
    ["/", false],
  ];
  for (const [path, active] of cases) {
    const page = openCatalogue({ href: HOST + path });
    const expected = active ? [{ op: "hello", ok: true }] : [];
    assert.deepEqual(replies(page), expected, path);
    // the speech bridge's listener, and the install bridge's when it is there
    assert.equal(page.messageListeners().length, active ? 2 : 1, path);
  }
  // any host: only the path and the shell's page API decide
  assert.equal(replies(openCatalogue({ href: "https://mirror.example/app/lumvar-desktop" }), "https://mirror.example").length, 1);

  const noShell = openPage({ href: PANEL, shell: null, globals: WEB }).run();
  assert.deepEqual(noShell.posted, []);
  assert.equal(noShell.messageListeners().length, 1);
});

test("a document still being parsed is greeted once its parse has ended", () => {
  const page = openPage({ href: PANEL, shell: catalogueShell(), globals: WEB, loading: true }).run();
  // The page's own scripts run meanwhile and may only then listen.
  assert.deepEqual(page.posted, []);
  page.parsed();
  assert.deepEqual(replies(page), [{ op: "hello", ok: true }]);
  page.parsed();
  assert.equal(replies(page).length, 1);
});

test("only the page's own messages with peltoLumvar the number 1 count", async () => {
  const page = openCatalogue();
  const ignored = [
    [{ peltoLumvar: true, op: "hello" }],
    [{ peltoLumvar: "1", op: "hello" }],
    [{ peltoLumvar: 2, op: "hello" }],
    [{ op: "hello" }],
    [{ peltoLumvar: 1, op: "Hello" }],
    [{ peltoLumvar: 1, op: "uninstall", key: "app" }],
    [{ peltoLumvar: 1 }],
    [null],
    ["hello"],
    [1],
    [{ peltoLumvar: 1, op: "hello" }, { source: frame() }],
    [{ peltoLumvar: 1, op: "hello" }, { source: null }],
    [{ peltoLumvar: 1, op: "install", key: "app", url: FILE }, { source: frame(), origin: HOST }],
  ];
  for (const [data, from] of ignored) page.send(data, from);
  await settle();
  assert.deepEqual(after(page), []);
  assert.deepEqual(page.invokes, []);
  assert.deepEqual(page.requests, []);

  page.send({ peltoLumvar: 1, op: "hello" });
  page.send({ peltoLumvar: 1, op: "hello", extra: "kept out" });
  assert.deepEqual(after(page), [
    { op: "hello", ok: true },
    { op: "hello", ok: true },
  ]);
});

test("installed answers the listing, or an empty one when the command gives nothing or fails", async () => {
  const apps = [{ key: "{A}", name: "Pelto Notes", version: "1.2", location: "C:\\Apps\\Notes", icon: "" }];
  const cases = [
    [() => Promise.resolve(apps), apps],
    [() => Promise.resolve([]), []],
    [() => Promise.resolve(null), []],
    [() => Promise.reject("not allowed"), []],
  ];
  for (const [answer, expected] of cases) {
    const page = openCatalogue({ shell: catalogueShell({ pelto_lumvar_installed: answer }) });
    page.send({ peltoLumvar: 1, op: "installed", id: 41 });
    await settle();
    assert.deepEqual(page.invokes, [{ cmd: "pelto_lumvar_installed", args: {} }]);
    assert.deepEqual(after(page), [{ op: "installed", id: 41, apps: expected }]);
  }
});

test("launch passes the path as text and answers launched, with the error on failure", async () => {
  const cases = [
    [{ path: "C:\\Apps\\Pelto Notes\\notes.exe" }, "C:\\Apps\\Pelto Notes\\notes.exe"],
    [{ path: "" }, ""],
    [{}, ""],
    [{ path: null }, ""],
    [{ path: 12 }, "12"],
  ];
  for (const [fields, path] of cases) {
    const page = openCatalogue();
    page.send({ peltoLumvar: 1, op: "launch", id: "a", ...fields });
    await settle();
    assert.deepEqual(page.invokes, [{ cmd: "pelto_lumvar_launch", args: { path } }], JSON.stringify(fields));
    assert.deepEqual(after(page), [{ op: "launched", id: "a" }]);
  }

  const refused = openCatalogue({ shell: catalogueShell({ pelto_lumvar_launch: () => Promise.reject("not installed") }) });
  refused.send({ peltoLumvar: 1, op: "launch", id: 3, path: "C:\\Pelto\\gone.exe" });
  await settle();
  assert.deepEqual(after(refused), [{ op: "launched", id: 3, error: "not installed" }]);
});

test("a page API without an invoke function answers every request as a failure", async () => {
  const page = openPage({ href: PANEL, shell: null, globals: { ...WEB, fetch: network(notFound).fetch } });
  page.window.__PELTO_SHELL__ = { version: 1 };
  page.run();
  page.send({ peltoLumvar: 1, op: "installed", id: 1 });
  page.send({ peltoLumvar: 1, op: "launch", id: 2, path: "x" });
  await settle();
  assert.deepEqual(after(page), [
    { op: "installed", id: 1, apps: [] },
    { op: "launched", id: 2, error: "Error: no shell" },
  ]);

  const body = feed();
  const installing = openPage({
    href: PANEL,
    shell: null,
    globals: { ...WEB, fetch: network(serve(body)).fetch },
  });
  installing.window.__PELTO_SHELL__ = {};
  installing.run();
  await install(installing);
  assert.deepEqual(after(installing).filter((m) => m.op === "state"), [
    { op: "state", key: "app", state: "downloading" },
    { op: "state", key: "app", state: "failed", reason: "no shell" },
  ]);
});

test("install refuses every address outside the platform's https hosts", async () => {
  const refused = [
    "http://" + DOMAIN + "/a.exe",
    "https://" + DOMAIN + ":443/a.exe",
    "https://cdn." + DOMAIN + ":8443/a.exe",
    "https://" + DOMAIN,
    "https://cdn." + DOMAIN,
    "https://" + DOMAIN + "?f=/a.exe",
    "https://" + DOMAIN + "#/a.exe",
    "https://user@" + DOMAIN + "/a.exe",
    "https://" + DOMAIN + "@evil.example/a.exe",
    "https://evil" + DOMAIN + "/a.exe",
    "https://" + DOMAIN + ".evil.example/a.exe",
    "https://evil.example/" + DOMAIN + "/a.exe",
    "https://a.." + DOMAIN + "/a.exe",
    "https://a_b." + DOMAIN + "/a.exe",
    " https://" + DOMAIN + "/a.exe",
    "https:/" + DOMAIN + "/a.exe",
    "//" + DOMAIN + "/a.exe",
    "",
    undefined,
    42,
  ];
  for (const url of refused) {
    const page = openCatalogue();
    await install(page, { url });
    assert.deepEqual(after(page), [{ op: "state", key: "app", state: "failed", reason: "not a Pelto address" }],
      String(url));
    // nothing was started, so there is nothing to cancel
    assert.deepEqual(page.invokes, [], String(url));
    assert.deepEqual(page.requests, [], String(url));
  }
});

test("install accepts the platform's domain and any of its subdomains, in any case", async () => {
  const accepted = [
    "https://" + DOMAIN + "/a.exe",
    "https://" + DOMAIN + "/",
    "https://cdn." + DOMAIN + "/files/a.exe",
    "https://a.b-c.0." + DOMAIN + "/x/y.msi",
    "HTTPS://CDN." + DOMAIN.toUpperCase() + "/A.EXE",
  ];
  for (const url of accepted) {
    const page = openCatalogue();
    await install(page, { url });
    assert.deepEqual(page.requests.map((r) => r.url), [url]);
    assert.deepEqual(states(page), ["downloading", "failed"], url);
  }
});

test("the file name is the address's last segment before the query, decoded", async () => {
  const base = "https://cdn." + DOMAIN;
  const cases = [
    [FILE, "app", "App Setup.exe"],
    [base + "/a/b/tool.msi", "app", "tool.msi"],
    [base + "/tool.deb?x=/y.exe", "app", "tool.deb"],
    [base + "/%D9%BE%D9%84%D8%AA%D9%88.exe", "app", "پلتو.exe"],
    [base + "/a%2Fb.exe", "app", "a/b.exe"],
    [base + "/files/", "app", "app.exe"],
    ["https://" + DOMAIN + "/", "notes", "notes.exe"],
    [base + "/files/?name=x.exe", "7", "7.exe"],
    [base + "/files/", 7, "7.exe"],
  ];
  for (const [url, key, filename] of cases) {
    const body = feed();
    const page = openCatalogue({ respond: serve(body) });
    await install(page, { url, key });
    assert.deepEqual(page.invokes[0], { cmd: "pelto_lumvar_begin", args: { filename, total: null } }, url);
  }
});

test("a malformed escape in the file name fails the job and leaves nothing registered", async () => {
  let decodeError;
  try {
    decodeURIComponent("App%E0%A4%A.exe");
  } catch (e) {
    decodeError = e.message;
  }
  const body = feed();
  const page = openCatalogue({ respond: serve(body) });
  await install(page, { url: "https://cdn." + DOMAIN + "/App%E0%A4%A.exe" });
  assert.deepEqual(after(page), [{ op: "state", key: "app", state: "failed", reason: decodeError }]);
  assert.deepEqual(page.invokes, []);
  assert.deepEqual(page.requests, []);

  // no job stayed behind: the next install runs
  await install(page);
  assert.deepEqual(states(page), ["failed", "downloading"]);
  assert.equal(page.requests.length, 1);
});

test("an install goes through every state and streams the bytes to the shell", async () => {
  const body = feed();
  const page = openCatalogue({ respond: serve(body, { headers: { "content-length": "3000" } }) });
  await install(page, { size: 3000, kind: "exe" });
  const [request] = page.requests;
  assert.equal(request.url, FILE);
  assert.equal(request.init.credentials, "include");
  assert.ok(request.init.signal instanceof AbortSignal);
  assert.deepEqual(page.invokes, [{ cmd: "pelto_lumvar_begin", args: { filename: "App Setup.exe", total: 3000 } }]);

  const sent = bytes(3000);
  body.push(sent.subarray(0, 1000));
  body.push(sent.subarray(1000));
  await settle();
  body.end();
  await settle();

  assert.deepEqual(commands(page), ["pelto_lumvar_begin", "pelto_lumvar_chunk", "pelto_lumvar_install"]);
  assert.deepEqual(Buffer.from(page.invokes[1].args.data, "base64"), Buffer.from(sent));
  assert.deepEqual(page.invokes[2].args, { kind: "exe" });
  assert.deepEqual(after(page), [
    { op: "state", key: "app", state: "downloading" },
    { op: "progress", key: "app", received: 3000, total: 3000, rate: 0 },
    { op: "state", key: "app", state: "verifying" },
    { op: "state", key: "app", state: "installing" },
    { op: "state", key: "app", state: "installed", path: "" },
  ]);
});

test("the total comes from a usable Content-Length, else the catalogue's size", async () => {
  const cases = [
    // [headers, size, total at begin, total of the last progress]
    [{ "content-length": "500" }, 400, 500, 500],
    [{}, 400, 400, 400],
    [{ "content-length": "0" }, 400, 400, 400],
    [{ "content-length": "" }, 400, 400, 400],
    [{ "content-length": "12abc" }, 400, 400, 400],
    [{ "content-length": "0x20" }, undefined, null, 450],
    [{}, undefined, null, 450],
    [{}, 0, null, 450],
    [{}, "400", 400, 400],
    [{}, -400, null, 450],
    [{}, 400.5, null, 450],
    [{}, "400.5", null, 450],
  ];
  for (const [headers, size, begun, last] of cases) {
    const body = feed();
    const page = openCatalogue({ respond: serve(body, { headers }) });
    await install(page, { size });
    body.push(bytes(450));
    body.end();
    await settle();
    const label = JSON.stringify({ headers, size });
    assert.deepEqual(page.invokes[0].args.total, begun, label);
    const progress = after(page).filter((m) => m.op === "progress");
    assert.deepEqual(progress, [{ op: "progress", key: "app", received: 450, total: last, rate: 0 }], label);
  }
});

test("progress comes at most every 500 ms, counted from the response, and once at the end", async () => {
  const body = feed();
  const page = openCatalogue({ respond: serve(body, { headers: { "content-length": "5000" } }) });
  const t0 = page.clock.now;
  await install(page);
  const at = async (ms, length) => {
    page.clock.now = t0 + ms;
    body.push(bytes(length));
    await settle();
  };
  await at(100, 1000);
  await at(499, 500);
  await at(500, 500); // 500 ms after the response: 2000 bytes in 500 ms
  await at(999, 1000);
  await at(1200, 500); // 700 ms after the last one: 1500 bytes
  await at(1300, 500);
  page.clock.now = t0 + 5000;
  body.end();
  await settle();
  const progress = after(page).filter((m) => m.op === "progress");
  assert.deepEqual(progress, [
    { op: "progress", key: "app", received: 2000, total: 5000, rate: 4000 },
    { op: "progress", key: "app", received: 3500, total: 5000, rate: (1500 * 1000) / 700 },
    { op: "progress", key: "app", received: 4000, total: 5000, rate: 0 },
  ]);
});

test("each chunk carries the whole buffer as one standard base64 text, across slice edges", async () => {
  for (const length of [1, 2, 3, 32767, 32768, 32769, 65535, 65536, 65537, 100003]) {
    const body = feed();
    const page = openCatalogue({ respond: serve(body) });
    await install(page);
    const sent = bytes(length, length);
    const cut = Math.floor(length / 3);
    body.push(sent.subarray(0, cut));
    body.push(sent.subarray(cut, cut + 7));
    body.push(sent.subarray(cut + 7));
    body.end();
    await settle();
    const chunks = page.invokes.filter((i) => i.cmd === "pelto_lumvar_chunk");
    assert.equal(chunks.length, 1, `length ${length}`);
    assert.equal(chunks[0].args.data, Buffer.from(sent).toString("base64"), `length ${length}`);
  }
});

test("the buffer goes to the shell at 2 MiB, and the next read waits for the chunk's answer", async () => {
  const MiB = 1 << 20;
  const answers = [];
  const shell = catalogueShell({
    pelto_lumvar_chunk: () => new Promise((resolve) => answers.push(resolve)),
  });
  const body = feed();
  const page = openCatalogue({ shell, respond: serve(body) });
  await install(page);
  const sent = bytes(5 * MiB + 3);
  const chunkSizes = () =>
    page.invokes.filter((i) => i.cmd === "pelto_lumvar_chunk").map((i) => Buffer.from(i.args.data, "base64").length);

  body.push(sent.subarray(0, MiB));
  await settle();
  assert.deepEqual(chunkSizes(), []);
  body.push(sent.subarray(MiB, 2 * MiB));
  await settle();
  assert.deepEqual(chunkSizes(), [2 * MiB]);

  // while the shell has not answered, nothing more is read
  body.push(sent.subarray(2 * MiB, 3 * MiB + 1));
  body.push(sent.subarray(3 * MiB + 1, 4 * MiB + 2));
  body.push(sent.subarray(4 * MiB + 2));
  body.end();
  await settle();
  assert.deepEqual(chunkSizes(), [2 * MiB]);

  answers.shift()(2 * MiB);
  await settle();
  assert.deepEqual(chunkSizes(), [2 * MiB, 2 * MiB + 2]);
  answers.shift()(4 * MiB + 2);
  await settle();
  assert.deepEqual(chunkSizes(), [2 * MiB, 2 * MiB + 2, MiB + 1]);
  answers.shift()(5 * MiB + 3);
  await settle();

  const received = Buffer.concat(
    page.invokes.filter((i) => i.cmd === "pelto_lumvar_chunk").map((i) => Buffer.from(i.args.data, "base64")));
  assert.ok(received.equals(Buffer.from(sent)));
  assert.deepEqual(states(page), ["downloading", "verifying", "installing", "installed"]);
});

test("a download that a redirect led off the platform's hosts is never installed", async () => {
  // A response as fetch gives it after following redirects: it carries its final address.
  class Followed extends Response {
    constructor(body, init, url) {
      super(body, init);
      this.finalUrl = url;
    }
    get url() {
      return this.finalUrl;
    }
  }
  for (const [final, expected] of [
    ["https://evil.example/App.exe", ["downloading", "failed"]],
    ["https://mirror." + DOMAIN + "/App.exe", ["downloading", "verifying", "installing", "installed"]],
  ]) {
    const body = feed();
    const page = openCatalogue({
      globals: { Response: Followed },
      respond: (url, init) => {
        body.follow(init.signal);
        return new Followed(body.stream, { status: 200 }, final);
      },
    });
    await install(page);
    body.push(bytes(10));
    body.end();
    await settle();
    assert.deepEqual(states(page), expected, final);
    const commands = page.invokes.map((i) => i.cmd);
    if (expected.length === 2) {
      assert.equal(replies(page).at(-1).reason, "not a Pelto address");
      assert.deepEqual(commands, ["pelto_lumvar_cancel"], "nothing reached the catalogue slot");
    } else {
      assert.ok(commands.includes("pelto_lumvar_install"), final);
    }
  }
});

test("a failed download ends in failed, after the shell was told to drop the partial file", async () => {
  const cases = [
    ["404", () => notFound(), [], "download 404"],
    ["500 with a body", () => new Response("oops", { status: 500 }), [], "download 500"],
    ["a redirect answer", () => new Response(null, { status: 302 }), [], "download 302"],
    ["no body", () => new Response(null, { status: 200 }), [], "download 200"],
    ["network error", () => Promise.reject(new TypeError("Load failed")), [], "Load failed"],
    ["begin refused", "pelto_lumvar_begin", ["pelto_lumvar_begin"], "bad installer name"],
    ["chunk refused", "pelto_lumvar_chunk", ["pelto_lumvar_begin", "pelto_lumvar_chunk"], "no download in progress"],
    ["install refused", "pelto_lumvar_install", ["pelto_lumvar_begin", "pelto_lumvar_chunk", "pelto_lumvar_install"],
      "incomplete download"],
  ];
  for (const [name, cause, before, reason] of cases) {
    const body = feed();
    const answers = {};
    let postedAtCancel = null;
    const page = openCatalogue({
      respond: typeof cause === "function" ? cause : serve(body),
      shell: catalogueShell(Object.assign(answers, {
        pelto_lumvar_cancel: () => {
          postedAtCancel = page.posted.length;
          return Promise.resolve(null);
        },
      })),
    });
    if (typeof cause === "string") answers[cause] = () => Promise.reject(reason);
    await install(page);
    body.push(bytes(100));
    body.end();
    await settle();
    assert.deepEqual(commands(page), [...before, "pelto_lumvar_cancel"], name);
    const ended = after(page).filter((m) => m.op === "state");
    assert.deepEqual(ended.at(-1), { op: "state", key: "app", state: "failed", reason }, name);
    assert.equal(ended.length, reason === "incomplete download" ? 4 : 2, name);
    // the page hears of the end only once the shell has dropped the file
    assert.equal(postedAtCancel, page.posted.length - 1, name);
  }
});

test("a cancel command that fails does not hold back the end of the job", async () => {
  const page = openCatalogue({ shell: catalogueShell({ pelto_lumvar_cancel: () => Promise.reject("state poisoned") }) });
  await install(page);
  assert.deepEqual(after(page).at(-1), { op: "state", key: "app", state: "failed", reason: "download 404" });
});

test("the downloaded size may differ from the catalogue's by at most 4,096 bytes", async () => {
  const cases = [
    [10000, 14096, true],
    [10000, 5904, true],
    [10000, 10000, true],
    [10000, 14097, false],
    [10000, 5903, false],
    [0, 50000, true],
    [undefined, 50000, true],
    [null, 50000, true],
    ["", 50000, true],
    // a size given in another form is still the catalogue's size
    ["10000", 14096, true],
    ["10000", 14097, false],
    ["10000", 5903, false],
    [10000.5, 14096, true],
    [10000.5, 14097, false],
    [10000.5, 5904, false],
    ["10000.5", 14097, false],
    [-10000, 50000, false],
    [-100, 3000, true],
    // one that is no size at all matches no download
    ["ten thousand", 10000, false],
    ["1e4", 10000, false],
    [Infinity, 10000, false],
    [NaN, 10000, false],
    [true, 10000, false],
    [{}, 10000, false],
  ];
  for (const [size, length, passes] of cases) {
    const body = feed();
    const page = openCatalogue({ respond: serve(body) });
    await install(page, { size });
    body.push(bytes(length));
    body.end();
    await settle();
    const label = `size ${size}, received ${length}`;
    if (passes) {
      assert.deepEqual(states(page), ["downloading", "verifying", "installing", "installed"], label);
      assert.ok(!commands(page).includes("pelto_lumvar_cancel"), label);
    } else {
      assert.deepEqual(after(page).filter((m) => m.op === "state").slice(1), [
        { op: "state", key: "app", state: "verifying" },
        { op: "state", key: "app", state: "failed", reason: "size differs from the catalogue" },
      ], label);
      assert.deepEqual(commands(page), ["pelto_lumvar_begin", "pelto_lumvar_chunk", "pelto_lumvar_cancel"], label);
    }
  }
});

test("the installer's exit code decides installed or failed, and the file is not cancelled", async () => {
  const cases = [
    [{ exit: 0 }, { state: "installed", path: "" }],
    [{ exit: 0, path: "C:\\Apps\\Notes" }, { state: "installed", path: "C:\\Apps\\Notes" }],
    [{ exit: 3 }, { state: "failed", reason: "installer exit 3" }],
    [{ exit: -1 }, { state: "failed", reason: "installer exit -1" }],
    [{ exit: "0" }, { state: "failed", reason: "installer exit 0" }],
    [null, { state: "failed", reason: "installer exit ?" }],
    [{}, { state: "failed", reason: "installer exit ?" }],
  ];
  for (const [answer, end] of cases) {
    const body = feed();
    const page = openCatalogue({
      respond: serve(body),
      shell: catalogueShell({ pelto_lumvar_install: () => Promise.resolve(answer) }),
    });
    await install(page, { kind: "" });
    body.push(bytes(10));
    body.end();
    await settle();
    assert.deepEqual(after(page).at(-1), { op: "state", key: "app", ...end }, JSON.stringify(answer));
    assert.deepEqual(commands(page), ["pelto_lumvar_begin", "pelto_lumvar_chunk", "pelto_lumvar_install"]);
    assert.deepEqual(page.invokes[2].args, { kind: null });
  }
});

test("cancel mid-download aborts the request and ends the job as cancelled", async () => {
  const body = feed();
  const page = openCatalogue({ respond: serve(body) });
  await install(page);
  body.push(bytes(1000));
  await settle();
  page.send({ peltoLumvar: 1, op: "cancel", key: "other" });
  await settle();
  assert.deepEqual(states(page), ["downloading"]);

  page.send({ peltoLumvar: 1, op: "cancel", key: "app" });
  await settle();
  assert.ok(page.requests[0].init.signal.aborted);
  assert.deepEqual(commands(page), ["pelto_lumvar_begin", "pelto_lumvar_cancel"]);
  assert.deepEqual(after(page).at(-1), { op: "state", key: "app", state: "cancelled", reason: ABORTED });

  // the job is gone: a second cancel sends nothing
  const count = page.posted.length;
  page.send({ peltoLumvar: 1, op: "cancel", key: "app" });
  await settle();
  assert.equal(page.posted.length, count);
});

test("cancel before the response arrives ends the job without a begin", async () => {
  let release;
  const page = openCatalogue({ respond: () => new Promise((resolve) => (release = resolve)) });
  await install(page);
  page.send({ peltoLumvar: 1, op: "cancel", key: "app" });
  await settle();
  release(notFound());
  await settle();
  assert.deepEqual(commands(page), ["pelto_lumvar_cancel"]);
  assert.deepEqual(after(page), [
    { op: "state", key: "app", state: "downloading" },
    { op: "state", key: "app", state: "cancelled", reason: ABORTED },
  ]);
});

test("without AbortController, the next read finds the job cancelled and the body is let go", async () => {
  const body = feed();
  const page = openCatalogue({ respond: serve(body), globals: { AbortController: undefined } });
  await install(page);
  assert.equal(page.requests[0].init.signal, undefined);
  assert.equal(page.requests[0].init.credentials, "include");
  page.send({ peltoLumvar: 1, op: "cancel", key: "app" });
  body.push(bytes(10));
  await settle();
  assert.deepEqual(after(page).at(-1), { op: "state", key: "app", state: "cancelled", reason: "cancelled" });
  assert.deepEqual(commands(page), ["pelto_lumvar_begin", "pelto_lumvar_cancel"]);
  assert.equal(body.cancelled, true);
});

test("after the last read a cancel no longer stops the job; only a rejected install is cancelled", async () => {
  for (const [answer, end] of [
    [() => Promise.resolve({ exit: 0 }), { state: "installed", path: "" }],
    [() => Promise.resolve({ exit: 1 }), { state: "failed", reason: "installer exit 1" }],
    [() => Promise.reject("incomplete download"), { state: "cancelled", reason: "incomplete download" }],
  ]) {
    let finish;
    const body = feed();
    const page = openCatalogue({
      respond: serve(body),
      shell: catalogueShell({
        pelto_lumvar_install: () => new Promise((resolve, reject) => (finish = () => answer().then(resolve, reject))),
      }),
    });
    await install(page);
    body.push(bytes(10));
    body.end();
    await settle();
    assert.deepEqual(states(page), ["downloading", "verifying", "installing"]);
    page.send({ peltoLumvar: 1, op: "cancel", key: "app" });
    finish();
    await settle();
    assert.deepEqual(after(page).at(-1), { op: "state", key: "app", ...end });
  }
});

test("a second install while one runs is refused and leaves the first alone", async () => {
  const body = feed();
  const page = openCatalogue({ respond: serve(body) });
  await install(page);
  // The running job's key hears only that job's states, whatever the refusal.
  await install(page, { url: "https://cdn." + DOMAIN + "/other.exe" });
  await install(page, { url: "https://evil.example/other.exe" });
  await install(page, { url: "https://cdn." + DOMAIN + "/App%E0%A4%A.exe" });
  await install(page, { key: "other", url: "https://cdn." + DOMAIN + "/other.exe" });
  await install(page, { key: "third", url: "https://evil.example/other.exe" });
  assert.deepEqual(after(page), [
    { op: "state", key: "app", state: "downloading" },
    { op: "state", key: "other", state: "failed", reason: "another install is in progress" },
    { op: "state", key: "third", state: "failed", reason: "not a Pelto address" },
  ]);
  assert.equal(page.requests.length, 1);

  const sent = bytes(700);
  body.push(sent);
  body.end();
  await settle();
  assert.deepEqual(commands(page), ["pelto_lumvar_begin", "pelto_lumvar_chunk", "pelto_lumvar_install"]);
  assert.deepEqual(Buffer.from(page.invokes[1].args.data, "base64"), Buffer.from(sent));
  assert.equal(after(page).at(-1).state, "installed");

  // once it has ended, the next install runs
  await install(page, { key: "other" });
  assert.equal(page.requests.length, 2);
});

test("what the page's own scripts change after activation does not reach the bridge", async () => {
  const body = feed();
  const page = openCatalogue({ respond: serve(body) });
  page.run(`
    window.postMessage = function () { throw new Error("hijacked"); };
    window.fetch = function () { throw new Error("hijacked"); };
    window.btoa = function () { return "hijacked"; };
    window.AbortController = function () { throw new Error("hijacked"); };
    location.origin = "https://evil.example";
    Date.now = function () { return 0; };
    String.fromCharCode = function () { return "hijacked"; };
    String.prototype.slice = function () { return "hijacked"; };
    RegExp.prototype.exec = function () { return []; };
    Reflect.apply = function () { throw new Error("hijacked"); };
    Uint8Array.prototype.set = function () { throw new Error("hijacked"); };
    Object.defineProperty(Object.getPrototypeOf(Uint8Array.prototype), "byteLength", { get() { return 0; } });
    Error = function () { return { message: "hijacked" }; };
  `);
  await install(page, { url: "https://evil.example/x.exe" });
  await install(page, { size: 3 });
  body.push(new Uint8Array([1, 2]));
  body.push(new Uint8Array([3]));
  body.end();
  await settle();
  assert.deepEqual(after(page), [
    { op: "state", key: "app", state: "failed", reason: "not a Pelto address" },
    { op: "state", key: "app", state: "downloading" },
    { op: "progress", key: "app", received: 3, total: 3, rate: 0 },
    { op: "state", key: "app", state: "verifying" },
    { op: "state", key: "app", state: "installing" },
    { op: "state", key: "app", state: "installed", path: "" },
  ]);
  assert.deepEqual(page.invokes[0].args, { filename: "App Setup.exe", total: 3 });
  assert.equal(page.invokes[1].args.data, "AQID");
});

test("the bridge adds no global", () => {
  const names = (page) => [
    ...Object.getOwnPropertyNames(page.window),
    ...Object.getOwnPropertySymbols(page.window).map(String),
  ];
  const elsewhere = openCatalogue({ href: HOST + "/app/amber-tide-relay" });
  const catalogue = openCatalogue();
  assert.equal(replies(catalogue).length, 1);
  assert.deepEqual(names(catalogue).sort(), names(elsewhere).sort());
});
