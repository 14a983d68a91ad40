// Section 1 of the page script: the speech bridge.
// The panel posts "pelto.tts.*" messages to window.parent; a shell window has no
// parent, so they come back to this window, where they are answered through the
// shell's speech commands.
(function () {
  "use strict";
  if (window.__PELTO_DESKTOP_BRIDGE_INSTALLED__) return;
  window.__PELTO_DESKTOP_BRIDGE_INSTALLED__ = true;
  window.__PELTO_DESKTOP__ = true;

  // Filled in by the build from the platform's domain setting.
  var PLATFORM_DOMAIN = "@PELTO_DOMAIN@";
  var MAX_TEXT = 400;
  var DEFAULT_LANG = "fa-IR";
  var DEFAULT_RATE = 1.0;
  var PREFIX = "pelto.tts.";

  // Kept from install time: the page's own scripts run later and may replace them.
  var PromiseCtor = Promise;
  var URLCtor = URL;

  var nativeTtsProbed = false;
  var nativeTtsAvailable = false;

  // The shell's promise, or null when there is no shell API or the call throws.
  function invoke(cmd, args) {
    try {
      var api = window.__PELTO_SHELL__;
      if (!api || typeof api.invoke !== "function") return null;
      return api.invoke(cmd, args);
    } catch (e) {
      return null;
    }
  }

  function isTrustedOrigin(origin, source) {
    if (typeof origin !== "string") return false;
    var own = null;
    try {
      own = window.location.origin;
    } catch (e) {
      own = null;
    }
    // Opaque origins all serialise as "null" without being the same origin: a
    // "null" sender is trusted only when it is this opaque page itself.
    if (origin === "null") return own === "null" && source === window;
    if (origin === own) return true;
    var host;
    try {
      host = new URLCtor(origin).hostname;
    } catch (e) {
      return false;
    }
    if (host === PLATFORM_DOMAIN) return true;
    var suffix = "." + PLATFORM_DOMAIN;
    if (host.length >= suffix.length && host.slice(-suffix.length) === suffix) return true;
    return host === "localhost" || host === "127.0.0.1";
  }

  // Asks the shell once per document; later calls get the stored answer, which
  // is still false while the first call is pending.
  function probeNativeTts() {
    if (nativeTtsProbed) return PromiseCtor.resolve(nativeTtsAvailable);
    nativeTtsProbed = true;
    var pending = invoke("tts_available", {});
    var thenable = false;
    try {
      thenable = !!pending && typeof pending.then === "function";
    } catch (e) {
      thenable = false;
    }
    if (!thenable) {
      nativeTtsAvailable = false;
      return PromiseCtor.resolve(false);
    }
    return PromiseCtor.resolve(pending).then(
      function (answer) {
        nativeTtsAvailable = !!answer;
        return nativeTtsAvailable;
      },
      function () {
        nativeTtsAvailable = false;
        return false;
      });
  }

  // Every failure of speech is silent: a rejection of the shell's promise
  // ("no tts backend", a refusal) is caught here, never left to the page.
  function quietly(pending) {
    try {
      if (pending && typeof pending.then === "function") {
        PromiseCtor.resolve(pending).then(undefined, function () {});
      }
    } catch (e) {
      // a promise that cannot even be followed is dropped all the same
    }
  }

  // The first MAX_TEXT code units, without a lone high surrogate at the cut: the
  // shell's JSON reader refuses unpaired surrogates, which would lose the text.
  function cut(text) {
    var head = text.slice(0, MAX_TEXT);
    var last = head.charCodeAt(head.length - 1);
    if (head.length === MAX_TEXT && last >= 0xd800 && last <= 0xdbff) head = head.slice(0, -1);
    return head;
  }

  function speak(data) {
    var text = typeof data.text === "string" ? cut(data.text).trim() : "";
    if (!text) return;
    var lang = typeof data.lang === "string" ? data.lang : DEFAULT_LANG;
    var rate = data.rate;
    if (typeof rate !== "number" || !(rate > 0 && rate <= 2)) rate = DEFAULT_RATE;
    probeNativeTts().then(function (available) {
      if (available) quietly(invoke("tts_speak", { text: text, lang: lang, rate: rate }));
    });
  }

  function stop() {
    if (nativeTtsAvailable) quietly(invoke("tts_stop", {}));
  }

  function ping(event) {
    var source = event.source;
    var origin = event.origin;
    probeNativeTts().then(function (available) {
      if (!available) return;
      try {
        var target = source || window;
        target.postMessage({ type: "pelto.tts.pong" }, origin === "null" ? "*" : origin);
      } catch (e) {
        // the page gets no pong; nothing else to do
      }
    });
  }

  window.addEventListener("message", function (event) {
    try {
      var data = event.data;
      if (!data || typeof data.type !== "string" || data.type.indexOf(PREFIX) !== 0) return;
      if (!isTrustedOrigin(event.origin, event.source)) return;
      if (data.type === "pelto.tts.speak") {
        speak(data);
      } else if (data.type === "pelto.tts.stop") {
        stop();
      } else if (data.type === "pelto.tts.ping") {
        ping(event);
      }
    } catch (e) {
      // a malformed message is dropped silently
    }
  });
})();
