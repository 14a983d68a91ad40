// Body of an async function run in the page, with the locals `path`, `command`
// and `calls`: that many calls one after another, each awaited before the next.
// Returns the mean microseconds per call.
// - "shell": the page API's invoke of `command` (a rejected call ends the run
//   with its error, so errors are never timed).
// - "bare": posts the name to the bare handler "bench", which replies a constant.
// - "bare-shaped": posts a message of the shell's shape (command, kind, JSON text)
//   to "benchShaped", which reads it, and parses the reply as the page API does.
// - "shell-chunk": a download chunk (2 MiB as base64) to the update slot after a
//   begin, as a page streaming an update does; "shell-text": the same text to a
//   name without a body.
// - "bare-chunk": the same text posted to the bare handler named by `command`;
//   "bare-chunk-decode" first posts null to "benchDecode", which empties its file.
// - "page-stringify" and "page-encode": the page's own JSON.stringify of the
//   chunk's arguments and TextEncoder of its text, no round trip.
const shell = window.__PELTO_SHELL__;
const handlers = window.webkit && window.webkit.messageHandlers;
const chunkPaths = ['shell-chunk', 'shell-text', 'bare-chunk', 'bare-chunk-decode', 'page-stringify', 'page-encode'];
if (!window.benchChunk && chunkPaths.includes(path)) {
  const bytes = new Uint8Array(2 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) & 255;
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  window.benchChunk = btoa(text);
}
const data = window.benchChunk;
const bare = (name) => {
  const handler = handlers && handlers[name];
  if (!handler) throw new Error('no bare message handler ' + name + ' in this page');
  return handler;
};
let once;
if (path === 'shell' || path === 'shell-chunk' || path === 'shell-text') {
  if (!shell) throw new Error('no page API in this page');
}
if (path === 'shell') {
  once = () => shell.invoke(command);
} else if (path === 'shell-chunk') {
  // A new begin empties the file, so that a run never fills the disk.
  await shell.invoke('pelto_update_begin', { filename: 'roundtrip-bench.AppImage' });
  once = () => shell.invoke(command, { data: data });
} else if (path === 'shell-text') {
  once = () => shell.invoke(command, { data: data }).catch(() => {});
} else if (path === 'bare') {
  const handler = bare('bench');
  once = () => handler.postMessage(command);
} else if (path === 'bare-shaped') {
  const handler = bare('benchShaped');
  once = () => handler.postMessage([command, 0, '{}']).then(JSON.parse);
} else if (path === 'bare-chunk') {
  const handler = bare(command);
  once = () => handler.postMessage(data);
} else if (path === 'bare-chunk-decode') {
  const handler = bare('benchDecode');
  await handler.postMessage(null);
  once = () => handler.postMessage(data);
} else if (path === 'page-stringify') {
  once = () => JSON.stringify({ data: data }).length;
} else if (path === 'page-encode') {
  const encoder = new TextEncoder();
  once = () => encoder.encode(data).length;
} else {
  throw new Error('no such path: ' + path);
}
const start = performance.now();
for (let i = 0; i < calls; i++) await once();
return ((performance.now() - start) * 1000) / calls;
