// The shell's page API: window.__PELTO_SHELL__ with invoke(command, args) and
// listen(event, handler). The web process extension evaluates this text in the
// top frame of every document before any script of the page runs, and calls it
// with its native `post`; it gives back the function that delivers events.
//
// Everything the API uses is captured here, before the page can change a global
// or a prototype, and nothing it holds (post, the listeners) is reachable from
// the page: later changes to built-ins by the page's own scripts change nothing.
(function (post) {
  'use strict';
  if (typeof post !== 'function' || window.__PELTO_SHELL__) return null;

  var apply = Reflect.apply;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var create = Object.create;
  var keys = Object.keys;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var toText = String;
  var NativePromise = Promise;
  var isView = ArrayBuffer.isView;
  var NativeArrayBuffer = ArrayBuffer;
  var NativeUint8Array = Uint8Array;
  var subarray = Uint8Array.prototype.subarray;
  var fromCharCode = String.fromCharCode;
  var btoa = window.btoa;
  var setTimeout = window.setTimeout;

  // The channel refuses more than this many bytes of arguments; a text longer in
  // UTF-16 units is longer in bytes too, so it need not be sent to find out.
  var MAX_ARGUMENT_BYTES = 8 * 1024 * 1024;

  var listeners = create(null);
  var nextListener = 1;

  function bytesOf(value) {
    if (value instanceof NativeArrayBuffer) return new NativeUint8Array(value);
    if (isView(value)) return new NativeUint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += apply(fromCharCode, null, apply(subarray, bytes, [i, i + 0x8000]));
    }
    return apply(btoa, window, [text]);
  }

  // Sends one call. onReply(ok, value) runs once: at once when the shell's reply
  // comes in (before any later message of the shell reaches this document, an
  // event included), or when the call cannot be sent.
  function send(name, args, onReply) {
    var kind = 0;
    var text;
    try {
      var bytes = bytesOf(args);
      if (bytes) {
        kind = 1;
        text = base64(bytes);
      } else {
        // Only JSON travels; undefined means no arguments.
        text = args === undefined ? '{}' : stringify(args);
        if (text === undefined) text = 'null';
      }
    } catch (e) {
      onReply(false, 'Command ' + name + ': the arguments cannot be sent: ' + toText(e && e.message ? e.message : e));
      return;
    }
    if (text.length > MAX_ARGUMENT_BYTES) {
      onReply(false, 'Command ' + name + ': the arguments are ' + text.length + ' bytes, more than the ' +
              MAX_ARGUMENT_BYTES + ' a call may carry');
      return;
    }
    var settled = false;
    post(name, kind, text, function (ok, valueJson) {
      if (settled) return;
      settled = true;
      var value;
      try {
        value = parse(valueJson);
      } catch (e) {
        onReply(false, 'malformed reply of the window shell');
        return;
      }
      onReply(!!ok, value);
    });
  }

  function invoke(command, args) {
    return new NativePromise(function (resolve, reject) {
      send(toText(command), args, function (ok, value) {
        if (ok) resolve(value);
        else reject(value);
      });
    });
  }

  function resolved(value) {
    return new NativePromise(function (resolve) { resolve(value); });
  }

  // A handler hears events only once the shell has admitted its listen, and from
  // the reply on: a listen that the shell refuses never hears anything.
  function listen(event, handler) {
    return new NativePromise(function (resolve, reject) {
      var name = toText(event);
      var id = nextListener++;
      send('plugin:event|listen', { event: name, handler: id }, function (ok, value) {
        if (!ok) {
          reject(value);
          return;
        }
        listeners[id] = { event: name, handler: handler };
        resolve(function unlisten() {
          // Once: the shell counts the document's listeners of each event.
          if (!listeners[id]) return resolved(null);
          delete listeners[id];
          return invoke('plugin:event|unlisten', { event: name, eventId: id });
        });
      });
    });
  }

  // Called by the extension to deliver an event to this document's listeners.
  function deliver(event, payloadJson) {
    var payload;
    try {
      payload = parse(payloadJson);
    } catch (e) {
      return;
    }
    var ids = keys(listeners);
    for (var i = 0; i < ids.length; i++) {
      var entry = listeners[ids[i]];
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: +ids[i], payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; }, 0);
      }
    }
  }

  var api = create(null);
  api.invoke = invoke;
  api.listen = listen;
  defineProperty(window, '__PELTO_SHELL__', {
    value: freeze(api),
    writable: false,
    configurable: false,
    enumerable: false
  });
  return deliver;
})
