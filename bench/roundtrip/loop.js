// Body of an async function run in the page, with the locals `path`, `command`
// and `calls`: that many round trips one after another, each awaited before the
// next. "shell" goes through the page API's invoke (a rejected call ends the run
// with its error, so errors are never timed); "bare" posts the command name to a
// plain script message handler; "bare-shaped" posts a message of the shell's
// shape (command, kind, JSON text) to it and parses the reply as the page API
// does. Returns the mean microseconds per call.
const shell = window.__PELTO_SHELL__;
const handlers = window.webkit && window.webkit.messageHandlers;
let once;
if (path === 'shell') {
  if (!shell) throw new Error('no page API in this page');
  once = () => shell.invoke(command);
} else {
  if (!handlers || !handlers.bench) throw new Error('no bench message handler in this page');
  const bench = handlers.bench;
  once =
    path === 'bare-shaped'
      ? () => bench.postMessage([command, 0, '{}']).then(JSON.parse)
      : () => bench.postMessage(command);
}
const start = performance.now();
for (let i = 0; i < calls; i++) await once();
return ((performance.now() - start) * 1000) / calls;
