// Section 2 of the page script: the scope guard.
// Sends the window back to its panel's start address when it has landed on the
// platform's launcher entry page, or on a page that the entry page opened.
(function () {
  "use strict";
  if (window.__PL_SCOPE_GUARD__) return;
  window.__PL_SCOPE_GUARD__ = true;

  var KEEP_PARAMS = ["auth", "next", "redirect", "share", "pelto_sso", "signin", "login", "ticket"];
  var ENTRY_PATHS = ["", "/", "/index.html", "/index.htm", "/home"];
  var BROWSER_PANEL = "/app/browser";
  var PANEL_PREFIX = "/app/";
  var BOUNCE_KEY = "pelto.scope.bounce";
  var BOUNCE_WINDOW_MS = 15000;
  var MAX_BOUNCES = 3;
  var MAX_ADDRESS_BOUNCES = 2;
  var FALLBACK_KEY = "plb";
  var FALLBACK_SEEN = /[?&]plb=(\d+)/;

  var URLCtor = URL;

  function parse(text) {
    try {
      return new URLCtor(text);
    } catch (e) {
      return null;
    }
  }

  // The path's first segment after "/app/", or "" when it has none. Plain text
  // work rather than a pattern: a regular expression here would be the first that
  // most pages compile, and the engine's pattern compiler would stay resident.
  function panelName(path) {
    if (path.indexOf(PANEL_PREFIX) !== 0) return "";
    var end = path.indexOf("/", PANEL_PREFIX.length);
    return end === -1 ? path.slice(PANEL_PREFIX.length) : path.slice(PANEL_PREFIX.length, end);
  }

  function isEntryPath(path) {
    return ENTRY_PATHS.indexOf(path) !== -1;
  }

  // An opaque origin ("null") is never the same origin as anything.
  function sameOrigin(a, b) {
    return a.origin !== "null" && a.origin === b.origin;
  }

  // Pure: the address to return to, or "" to leave the window alone.
  function scopeTarget(start, here, ref) {
    var s = parse(start);
    var h = parse(here);
    if (!s || !h) return "";
    if (!sameOrigin(s, h)) return "";
    var name = panelName(s.pathname);
    if (name === "") return "";
    var panel = PANEL_PREFIX + name;
    if (panel === BROWSER_PANEL) return "";
    if (h.pathname === panel || h.pathname.indexOf(panel + "/") === 0) return "";
    for (var i = 0; i < KEEP_PARAMS.length; i++) {
      if (h.searchParams.has(KEEP_PARAMS[i])) return "";
    }
    if (isEntryPath(h.pathname)) return s.href;
    if (typeof ref === "string" && ref !== "") {
      var r = parse(ref);
      if (r && sameOrigin(s, r) && isEntryPath(r.pathname)) return s.href;
    }
    return "";
  }

  window.__plScopeTarget = scopeTarget;

  // Without storage the count rides in the address, with a lower limit.
  function bounceByAddress(here, target) {
    try {
      var found = FALLBACK_SEEN.exec(here);
      var seen = found ? parseInt(found[1], 10) | 0 : 0;
      if (seen >= MAX_ADDRESS_BOUNCES) return;
      var next = new URLCtor(target);
      next.searchParams.set(FALLBACK_KEY, String(seen + 1));
      location.replace(next.href);
    } catch (e) {
      // the window stays where it is
    }
  }

  function bounce(here, target) {
    try {
      var storage = window.sessionStorage;
      var now = Date.now();
      var n = 0;
      var raw = storage.getItem(BOUNCE_KEY);
      if (raw !== null && raw !== undefined) {
        var record = JSON.parse(raw);
        if (record && typeof record.t === "number" && now - record.t < BOUNCE_WINDOW_MS &&
            typeof record.n === "number") {
          n = record.n | 0;
        }
      }
      // Left unrewritten, so the count starts again once the window has passed.
      if (n >= MAX_BOUNCES) return;
      storage.setItem(BOUNCE_KEY, JSON.stringify({ n: n + 1, t: now }));
      location.replace(target);
    } catch (e) {
      bounceByAddress(here, target);
    }
  }

  try {
    if (window.top !== window) return;
    var start = window.__PL_PANEL_URL;
    if (typeof start !== "string" || start === "") return;
    var here = String(location.href);
    var ref = "";
    try {
      var r = document.referrer;
      ref = r === undefined || r === null ? "" : String(r);
    } catch (e) {
      ref = "";
    }
    var target = scopeTarget(start, here, ref);
    if (target === "") return;
    bounce(here, target);
  } catch (e) {
    // the guard never disturbs the page
  }
})();
