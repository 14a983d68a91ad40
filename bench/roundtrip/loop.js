// Body of an async function run in the page, with the locals `path`, `command`
// and `calls`: that many round trips one after another, each awaited before the
// next. "shell" goes through the page API's invoke (a rejected call ends the run
// with its error, so errors are never timed); "bare" posts to a plain script
// message handler. Returns the mean microseconds per call.
const shell = window.__PELTO_SHELL__;
const handlers = window.webkit && window.webkit.messageHandlers;
let once;
if (path === 'shell') {
  if (!shell) throw new Error('no page API in this page');
  once = () => shell.invoke(command);
} else {
  if (!handlers || !handlers.bench) throw new Error('no bench message handler in this page');
  once = () => handlers.bench.postMessage(command);
}
const start = performance.now();
for (let i = 0; i < calls; i++) await once();
return ((performance.now() - start) * 1000) / calls;
