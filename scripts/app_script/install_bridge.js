// Section 3 of the page script: the catalogue install bridge.
// On the catalogue panel's pages it answers the panel's "peltoLumvar" window
// messages: it downloads a program with the page's own credentials, streams it
// into the shell's catalogue slot, has the shell install it, and lists and
// starts the installed programs. It runs after the speech bridge and the scope
// guard, and adds no global.
(function () {
  "use strict";
  var win = window;
  var api = win.__PELTO_SHELL__;
  if (api === undefined || api === null) return;
  // Without a pattern, so that other pages compile none (see the scope guard).
  var pagePath = String(win.location.pathname);
  if (pagePath !== "/app/lumvar-desktop" && pagePath.indexOf("/app/lumvar-desktop/") !== 0) return;

  // Filled in by the build from the platform's domain setting (a lower-case
  // host name, so only its dots need escaping).
  var PLATFORM_DOMAIN = "@PELTO_DOMAIN@";
  var ADDRESS = new RegExp("^https://([a-z0-9-]+\\.)*" + PLATFORM_DOMAIN.replace(/\./g, "\\.") + "/", "i");
  var DIGITS = /^[0-9]+$/;
  var DECIMAL = /^-?[0-9]+(\.[0-9]+)?$/;
  var FLUSH_BYTES = 2 << 20;
  var PROGRESS_MS = 500;
  var SLICE = 0x8000;
  var TOLERANCE = 4096;
  var BUSY = "another install is in progress";

  // Everything used later is taken now, before the page's own scripts run: what
  // they later do to globals and prototypes cannot reach the bridge.
  var apply = Reflect.apply;
  var describe = Object.getOwnPropertyDescriptor;
  var ErrorCtor = Error;
  var Bytes = Uint8Array;
  var toText = String;
  var toNumber = Number;
  var fromCharCode = String.fromCharCode;
  var decodeName = decodeURIComponent;
  var clock = Date.now;
  var exec = RegExp.prototype.exec;
  var indexOf = String.prototype.indexOf;
  var lastIndexOf = String.prototype.lastIndexOf;
  var slice = String.prototype.slice;
  var shellInvoke = typeof api.invoke === "function" ? api.invoke : null;
  var post = win.postMessage;
  var origin = win.location.origin;
  var fetchFn = win.fetch;
  var btoaFn = win.btoa;
  var AbortCtor = typeof win.AbortController === "function" ? win.AbortController : null;

  function protoOf(ctor) {
    return typeof ctor === "function" ? ctor.prototype : null;
  }

  // A getter as the platform defined it (on the prototype or one it inherits
  // from), or a plain read where it defines none.
  function getter(proto, name) {
    var d;
    for (var p = proto; p && !d; p = Object.getPrototypeOf(p)) d = describe(p, name);
    var get = d && d.get;
    if (get) return function (o) { return apply(get, o, []); };
    return function (o) { return o[name]; };
  }

  // A method as the platform defined it, or the object's own where it defines none.
  function method(proto, name) {
    var fn = proto ? proto[name] : undefined;
    if (typeof fn === "function") return function (o, args) { return apply(fn, o, args); };
    return function (o, args) { return apply(o[name], o, args); };
  }

  var typedArrayProto = Object.getPrototypeOf(Bytes.prototype);
  var byteLength = getter(typedArrayProto, "byteLength");
  var subarray = method(typedArrayProto, "subarray");
  var setBytes = method(typedArrayProto, "set");
  var eventData = getter(protoOf(win.MessageEvent), "data");
  var eventSource = getter(protoOf(win.MessageEvent), "source");
  var responseStatus = getter(protoOf(win.Response), "status");
  var responseBody = getter(protoOf(win.Response), "body");
  var responseHeaders = getter(protoOf(win.Response), "headers");
  var responseUrl = getter(protoOf(win.Response), "url");
  var headerValue = method(protoOf(win.Headers), "get");
  var getReader = method(protoOf(win.ReadableStream), "getReader");
  var readPiece = method(protoOf(win.ReadableStreamDefaultReader), "read");
  var cancelReader = method(protoOf(win.ReadableStreamDefaultReader), "cancel");
  var abortSignal = getter(protoOf(AbortCtor), "signal");
  var abort = method(protoOf(AbortCtor), "abort");

  // Key to { cancelled, ac }. Without a prototype, any key is an ordinary one.
  var jobs = Object.create(null);

  function now() {
    return apply(clock, undefined, []);
  }

  function matches(re, text) {
    return apply(exec, re, [text]) !== null;
  }

  async function invoke(cmd, args) {
    if (!shellInvoke) throw new ErrorCtor("no shell");
    return await apply(shellInvoke, api, [cmd, args === undefined ? {} : args]);
  }

  function reply(message) {
    try {
      apply(post, win, [message, origin]);
    } catch (e) {
      // nobody to tell
    }
  }

  function textOf(value) {
    try {
      return toText(value);
    } catch (e) {
      return "error";
    }
  }

  function reasonOf(error) {
    if (error !== null && typeof error === "object" && error.message !== undefined) return textOf(error.message);
    return textOf(error);
  }

  // A positive whole number of bytes, or 0 for anything else.
  function byteCount(value) {
    return typeof value === "number" && value > 0 && value <= 9007199254740991 && value % 1 === 0 ? value : 0;
  }

  // The catalogue's size as given: 0 when it is absent, null, 0 or the empty
  // text; a number, or a text that writes one in decimals, as that number;
  // anything else NaN, which no download is near.
  function catalogueSize(value) {
    if (value === undefined || value === null || value === "") return 0;
    if (typeof value === "number") return value;
    if (typeof value === "string" && matches(DECIMAL, value)) return toNumber(value);
    return NaN;
  }

  function sendState(key, state) {
    reply({ peltoLumvarReply: 1, op: "state", key: key, state: state });
  }

  function sendEnd(key, state, reason) {
    reply({ peltoLumvarReply: 1, op: "state", key: key, state: state, reason: reason });
  }

  function sendProgress(key, received, total, rate) {
    reply({ peltoLumvarReply: 1, op: "progress", key: key, received: received, total: total, rate: rate });
  }

  // The last segment of the address before its query, decoded; the key with
  // ".exe" when the address ends with "/". A malformed escape throws.
  function fileName(url, key) {
    var q = apply(indexOf, url, ["?"]);
    var head = q === -1 ? url : apply(slice, url, [0, q]);
    var last = apply(slice, head, [apply(lastIndexOf, head, ["/"]) + 1]);
    if (last === "") return textOf(key) + ".exe";
    return decodeName(last);
  }

  // Standard base64 of the bytes, turned into text a slice at a time so no call
  // gets more arguments than the engine allows.
  function base64(bytes) {
    var length = byteLength(bytes);
    var text = "";
    for (var at = 0; at < length; at += SLICE) {
      text += apply(fromCharCode, null, subarray(bytes, [at, at + SLICE]));
    }
    return apply(btoaFn, win, [text]);
  }

  function join(pieces, count, length) {
    if (count === 1) return pieces[0];
    var out = new Bytes(length);
    var at = 0;
    for (var i = 0; i < count; i++) {
      setBytes(out, [pieces[i], at]);
      at += byteLength(pieces[i]);
    }
    return out;
  }

  function running() {
    for (var key in jobs) return true;
    return false;
  }

  function hasJob(key) {
    return jobs[key] !== undefined;
  }

  function forget(key, job) {
    if (jobs[key] === job) delete jobs[key];
  }

  // A failed job lets go of its connection, whatever made it fail.
  async function stopDownload(job, reader) {
    try {
      if (job.ac) abort(job.ac, []);
    } catch (e) {
      // already aborted
    }
    if (!reader) return;
    try {
      await cancelReader(reader, []);
    } catch (e) {
      // already errored or closed
    }
  }

  // Downloads into the catalogue slot and has it installed; gives the install
  // command's answer. `open` holds the body's reader while it is read.
  async function download(key, url, m, job, name, open) {
    var size = catalogueSize(m.size);
    sendState(key, "downloading");
    var init = { credentials: "include", signal: job.ac ? abortSignal(job.ac) : undefined };
    var response = await apply(fetchFn, win, [url, init]);
    // A redirect may lead anywhere: what is installed must come from an address
    // that passes the same check as the one asked for.
    var finalUrl = responseUrl(response);
    if (typeof finalUrl === "string" && finalUrl !== "" && !matches(ADDRESS, finalUrl)) {
      throw new ErrorCtor("not a Pelto address");
    }
    var status = responseStatus(response);
    var body = responseBody(response);
    if (!(status >= 200 && status <= 299) || !body) throw new ErrorCtor("download " + status);

    var header = null;
    try {
      header = headerValue(responseHeaders(response), ["content-length"]);
    } catch (e) {
      header = null;
    }
    var total = (typeof header === "string" && matches(DIGITS, header) ? byteCount(+header) : 0) || byteCount(size);

    var received = 0;
    var pieces = [];
    var count = 0;
    var buffered = 0;
    var lastTime = now();
    var lastBytes = 0;

    async function flush() {
      if (buffered === 0) return;
      var bytes = join(pieces, count, buffered);
      pieces = [];
      count = 0;
      buffered = 0;
      await invoke("pelto_lumvar_chunk", { data: base64(bytes) });
    }

    await invoke("pelto_lumvar_begin", { filename: name, total: total === 0 ? null : total });
    var reader = getReader(body, []);
    open.reader = reader;
    for (;;) {
      var piece = await readPiece(reader, []);
      if (job.cancelled) throw new ErrorCtor("cancelled");
      if (piece.done) {
        await flush();
        break;
      }
      var length = byteLength(piece.value);
      if (length > 0) {
        pieces[count++] = piece.value;
        buffered += length;
        received += length;
      }
      var t = now();
      if (t - lastTime >= PROGRESS_MS) {
        sendProgress(key, received, total, (received - lastBytes) * 1000 / (t - lastTime));
        lastTime = t;
        lastBytes = received;
      }
      if (buffered >= FLUSH_BYTES) await flush();
    }
    open.reader = null;
    sendProgress(key, received, total === 0 ? received : total, 0);

    sendState(key, "verifying");
    if (size !== 0 && !(received - size <= TOLERANCE && size - received <= TOLERANCE)) {
      throw new ErrorCtor("size differs from the catalogue");
    }
    sendState(key, "installing");
    var kind = m.kind === undefined || m.kind === null || m.kind === "" ? null : m.kind;
    return await invoke("pelto_lumvar_install", { kind: kind });
  }

  // A request refused before it became a job ends as failed, unless a job of
  // its key runs: that job's own states are all that the key hears.
  function refuse(key, reason) {
    if (!hasJob(key)) sendEnd(key, "failed", reason);
  }

  async function install(m) {
    var key = m.key;
    var url = typeof m.url === "string" ? m.url : "";
    if (!matches(ADDRESS, url)) {
      refuse(key, "not a Pelto address");
      return;
    }
    // The shell has one catalogue slot: a second download would mix its chunks
    // into the first one's file.
    if (running()) {
      refuse(key, BUSY);
      return;
    }
    var name;
    try {
      name = fileName(url, key);
    } catch (e) {
      refuse(key, reasonOf(e));
      return;
    }
    var ac = null;
    try {
      ac = AbortCtor ? new AbortCtor() : null;
    } catch (e) {
      ac = null;
    }
    var job = { cancelled: false, ac: ac };
    jobs[key] = job;

    var open = { reader: null };
    var answer;
    try {
      answer = await download(key, url, m, job, name, open);
    } catch (e) {
      var cancelled = job.cancelled;
      forget(key, job);
      stopDownload(job, open.reader);
      // Deletes the partial file before the page hears of the end.
      try {
        await invoke("pelto_lumvar_cancel", {});
      } catch (ignored) {
        // the slot is the shell's to clear
      }
      sendEnd(key, cancelled ? "cancelled" : "failed", reasonOf(e));
      return;
    }
    forget(key, job);
    if (answer && answer.exit === 0) {
      var path = answer.path ? answer.path : "";
      reply({ peltoLumvarReply: 1, op: "state", key: key, state: "installed", path: path });
      return;
    }
    var code = answer && answer.exit !== undefined && answer.exit !== null ? answer.exit : "?";
    sendEnd(key, "failed", "installer exit " + textOf(code));
  }

  function cancel(key) {
    var job = jobs[key];
    if (!job) return;
    job.cancelled = true;
    if (!job.ac) return;
    try {
      abort(job.ac, []);
    } catch (e) {
      // the next read finds the job cancelled
    }
  }

  async function listInstalled(id) {
    var apps;
    try {
      apps = await invoke("pelto_lumvar_installed", {});
    } catch (e) {
      apps = [];
    }
    reply({ peltoLumvarReply: 1, op: "installed", id: id, apps: apps ? apps : [] });
  }

  async function launch(id, path) {
    var text = path === undefined || path === null || path === "" ? "" : textOf(path);
    try {
      await invoke("pelto_lumvar_launch", { path: text });
    } catch (e) {
      reply({ peltoLumvarReply: 1, op: "launched", id: id, error: textOf(e) });
      return;
    }
    reply({ peltoLumvarReply: 1, op: "launched", id: id });
  }

  function sendHello() {
    reply({ peltoLumvarReply: 1, op: "hello", ok: true });
  }

  win.addEventListener("message", function (event) {
    try {
      if (eventSource(event) !== win) return;
      var m = eventData(event);
      if (m === null || typeof m !== "object" || m.peltoLumvar !== 1) return;
      var op = m.op;
      if (op === "hello") {
        sendHello();
      } else if (op === "installed") {
        listInstalled(m.id);
      } else if (op === "launch") {
        launch(m.id, m.path);
      } else if (op === "cancel") {
        cancel(m.key);
      } else if (op === "install") {
        install(m);
      }
    } catch (e) {
      // a malformed message is dropped
    }
  });

  // A posted message reaches only the listeners that are there when it is
  // dispatched, and the engine may dispatch it before its parser has reached the
  // page's first script. Posted once the document is parsed, the greeting finds
  // every listener that the page's scripts added meanwhile.
  var doc = win.document;
  if (doc && doc.readyState === "loading") {
    doc.addEventListener("DOMContentLoaded", sendHello, { once: true });
  } else {
    sendHello();
  }
})();
