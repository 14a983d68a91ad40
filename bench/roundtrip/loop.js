// Body of an async function run in the page, with the locals `path`, `command`
// and `calls`: that many round trips one after another, each awaited before the
// next. "shell" goes through the page API's invoke (a rejected call ends the run
// with its error, so errors are never timed); "bare" posts the command name to a
// plain script message handler; "bare-shaped" posts a message of the shell's
// shape (command, kind, JSON text) to it and parses the reply as the page API
// does. "shell-chunk" sends a download chunk (2 MiB as base64) to the update
// slot after a begin, as a page streaming an update does; "bare-chunk" posts the
// same text to the plain handler. Returns the mean microseconds per call.
const shell = window.__PELTO_SHELL__;
const handlers = window.webkit && window.webkit.messageHandlers;
let once;
if (!window.benchChunk && path.endsWith('-chunk')) {
  const bytes = new Uint8Array(2 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) & 255;
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  window.benchChunk = btoa(text);
}
if (path === 'shell') {
  if (!shell) throw new Error('no page API in this page');
  once = () => shell.invoke(command);
} else if (path === 'shell-chunk') {
  if (!shell) throw new Error('no page API in this page');
  // A new begin empties the file, so that a run never fills the disk.
  await shell.invoke('pelto_update_begin', { filename: 'roundtrip-bench.AppImage' });
  const data = window.benchChunk;
  once = () => shell.invoke(command, { data: data });
} else if (path === 'shell-text') {
  if (!shell) throw new Error('no page API in this page');
  const data = window.benchChunk;
  once = () => shell.invoke(command, { data: data }).catch(() => {});
} else {
  if (!handlers || !handlers.bench) throw new Error('no bench message handler in this page');
  const bench = handlers.bench;
  const data = window.benchChunk;
  once =
    path === 'bare-shaped'
      ? () => bench.postMessage([command, 0, '{}']).then(JSON.parse)
      : path === 'bare-chunk'
        ? () => bench.postMessage({ data: data })
        : () => bench.postMessage(command);
}
const start = performance.now();
for (let i = 0; i < calls; i++) await once();
return ((performance.now() - start) * 1000) / calls;
