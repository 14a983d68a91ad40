// The shell's page API: window.__PELTO_SHELL__ with invoke(command, args) and
// listen(event, handler). Injected in the top frame of every page before the
// page's own scripts. The invoke key lives only in this closure: a frame without
// it cannot reach the command channel.
(function () {
  'use strict';
  if (window.__PELTO_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.pelto_ipc;
  if (!channel) return;
  var post = channel.postMessage;
  var apply = Reflect.apply;
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var key = '@PELTO_INVOKE_KEY@';
  var listeners = new Map();
  var nextListener = 1;

  function bytesOf(value) {
    if (value instanceof ArrayBuffer) return new Uint8Array(value);
    if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    return null;
  }

  function base64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var message = { key: key, cmd: String(command) };
      var bytes = bytesOf(args);
      if (bytes) {
        message.raw = base64(bytes);
      } else {
        // Only JSON travels; undefined means no arguments.
        message.args = args === undefined ? '{}' : stringify(args);
        if (message.args === undefined) message.args = 'null';
      }
      apply(post, channel, [message]).then(function (reply) {
        var envelope = parse(reply);
        if (envelope.ok) resolve(envelope.value);
        else reject(envelope.value);
      }, function (error) {
        reject(String(error && error.message ? error.message : error));
      });
    });
  }

  function listen(event, handler) {
    var id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(function () {
      return function unlisten() {
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
      };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  // Called by the shell to deliver an event to this page's listeners.
  function emit(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  Object.defineProperty(window, '__PELTO_SHELL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
