// Body of an async function run in the page, with the local `count`: opens the
// largest image a page may open (2048 × 2048, drawn as a gradient and encoded
// as PNG) once, then sends `count` pixel calls for it and one small call right
// behind them, all in the same turn. Returns a JSON text: the milliseconds until
// the small call and until every pixel call had answered, the length of one
// answer, and the PNG's size in bytes.
const S = window.__PELTO_SHELL__;
if (!S) throw new Error('no page API in this page');
if (!window.benchRid) {
  const c = document.createElement('canvas');
  c.width = 2048;
  c.height = 2048;
  const g = c.getContext('2d');
  const f = g.createLinearGradient(0, 0, 2048, 2048);
  f.addColorStop(0, '#123456');
  f.addColorStop(1, '#fedcba');
  g.fillStyle = f;
  g.fillRect(0, 0, 2048, 2048);
  // A data address, not a blob: the asset scheme's page cannot read blobs back.
  const text = atob(c.toDataURL('image/png').split(',')[1]);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  window.benchPngBytes = bytes.length;
  window.benchRid = await S.invoke('plugin:image|from_bytes', bytes);
}
const start = performance.now();
const large = [];
for (let i = 0; i < count; i++) {
  large.push(S.invoke('plugin:image|rgba', { rid: window.benchRid }).then((pixels) => pixels.length));
}
let smallMs = -1;
const small = S.invoke('plugin:app|version').then(() => {
  smallMs = performance.now() - start;
});
const lengths = await Promise.all(large);
await small;
return JSON.stringify({ small: smallMs, all: performance.now() - start, length: lengths[0], png: window.benchPngBytes });
