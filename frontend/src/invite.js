// Invite links: talvox://join/CODE, optionally ?server=ADDRESS. Copy hands one out; a link
// given to the program at start fills the code and joins.

const PREFIX = 'talvox://join/';

export function inviteLink(code, server) {
  const base = `${PREFIX}${code}`;
  return server ? `${base}?server=${encodeURIComponent(server)}` : base;
}

// { code, server } of a link, or null when it is not one. The code is six letters or
// digits in any case; the server, when given, a ws:// or wss:// address.
export function parseInviteLink(text) {
  if (typeof text !== 'string') return null;
  const link = text.trim();
  if (!link.toLowerCase().startsWith(PREFIX)) return null;
  const rest = link.slice(PREFIX.length);
  const [path, query = ''] = rest.split('?', 2);
  const code = path.replace(/\/$/, '').toUpperCase();
  if (!/^[A-Z0-9]{6}$/.test(code)) return null;
  let server = '';
  for (const part of query.split('&')) {
    if (!part.startsWith('server=')) continue;
    try {
      server = decodeURIComponent(part.slice(7));
    } catch {
      return null;
    }
    if (!/^wss?:\/\/[^/?#:@\s][^\s]*$/.test(server)) return null;
  }
  return { code, server };
}
