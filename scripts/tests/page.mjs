// A window-like context in which the configured page script runs as it would at
// the creation of a document: fake location, storage, referrer, messaging and
// the shell's page API, each recording what the script does with it.
import { readFileSync } from "node:fs";
import vm from "node:vm";

const scriptPath = process.env.PELTO_APP_SCRIPT;
if (!scriptPath) throw new Error("PELTO_APP_SCRIPT must name the configured page script");
export const APP_SCRIPT = readFileSync(scriptPath, "utf8");
export const DOMAIN = process.env.PELTO_DOMAIN || "pelto.test";

// Objects made inside the page have its own prototypes; compare copies.
function plain(value) {
  return JSON.parse(JSON.stringify(value));
}

// sessionStorage stand-in; survives across the documents of one window.
export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
    this.refuseWrites = false;
  }
  getItem(key) {
    return this.map.has(key) ? this.map.get(key) : null;
  }
  setItem(key, value) {
    if (this.refuseWrites) throw new Error("QuotaExceededError");
    this.map.set(key, String(value));
  }
}

// Opens one document. `shell` answers invoke(cmd, args); null leaves the page API
// out. `storage` null makes window.sessionStorage throw, as a refused storage does.
// `globals` are further members of the window (fetch, stream classes...).
export function openPage({
  href = `https://app.${DOMAIN}/app/amber-tide-relay?standalone=1&sv=1.0.0.11`,
  origin,
  panelUrl,
  referrer = "",
  referrerThrows = false,
  storage = new MemoryStorage(),
  topFrame = true,
  shell = () => Promise.resolve(true),
  now = 1_700_000_000_000,
  replaceThrows = false,
  loading = false,
  globals = {},
} = {}) {
  const invokes = [];
  const replaced = [];
  const posted = [];
  const listeners = [];
  const clock = { now };

  const location = {
    href,
    origin: origin ?? new URL(href).origin,
    pathname: new URL(href).pathname,
    replace(address) {
      if (replaceThrows) throw new Error("navigation refused");
      replaced.push(String(address));
    },
  };
  // With `loading`, the document is still being parsed: "DOMContentLoaded"
  // comes when the test calls page.parsed().
  const documentListeners = [];
  const document = {};
  if (loading) {
    document.readyState = "loading";
    document.addEventListener = (type, fn, options) => documentListeners.push({ type, fn, options });
  }
  Object.defineProperty(document, "referrer", {
    get() {
      if (referrerThrows) throw new Error("no referrer");
      return referrer;
    },
  });

  const win = {
    ...globals,
    URL,
    location,
    document,
    __clock: clock,
    addEventListener(type, fn) {
      listeners.push({ type, fn });
    },
    postMessage(message, targetOrigin) {
      posted.push({ target: "self", message: plain(message), targetOrigin });
    },
  };
  Object.defineProperty(win, "sessionStorage", {
    get() {
      if (storage === null) throw new Error("SecurityError: storage refused");
      return storage;
    },
  });
  if (panelUrl !== undefined) win.__PL_PANEL_URL = panelUrl;
  if (shell !== null) {
    win.__PELTO_SHELL__ = {
      invoke(cmd, args) {
        invokes.push({ cmd, args: plain(args) });
        return shell(cmd, args);
      },
    };
  }

  const context = vm.createContext(win);
  // The page's global as its own code sees it; not the same object as `win`.
  const global = vm.runInContext("globalThis", context);
  win.window = global;
  win.self = global;
  win.top = topFrame ? global : { parentWindow: true };
  vm.runInContext("Date.now = function () { return __clock.now; };", context);

  const page = {
    window: global,
    invokes,
    replaced,
    posted,
    clock,
    storage,
    run(text = APP_SCRIPT) {
      vm.runInContext(text, context, { filename: "app_script.js" });
      return page;
    },
    // The end of the parse: "DOMContentLoaded" at the document's listeners.
    parsed() {
      document.readyState = "interactive";
      const now = documentListeners.filter((l) => l.type === "DOMContentLoaded");
      for (const l of now) {
        if (l.options && l.options.once) documentListeners.splice(documentListeners.indexOf(l), 1);
        l.fn.call(document, { type: "DOMContentLoaded" });
      }
      return page;
    },
    messageListeners() {
      return listeners.filter((l) => l.type === "message");
    },
    // Delivers a window message; `source` defaults to the page's own window.
    send(data, { origin: from = location.origin, source = global } = {}) {
      const event = { data, origin: from, source };
      for (const l of page.messageListeners()) l.fn.call(global, event);
    },
  };
  return page;
}

// Lets the script's promise chains run to their end.
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// A frame that records what is posted to it.
export function frame() {
  const posted = [];
  return {
    posted,
    postMessage(message, targetOrigin) {
      posted.push({ message: plain(message), targetOrigin });
    },
  };
}
