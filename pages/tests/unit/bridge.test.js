// The message form of the page bridge, against a recording IPC object.
import { beforeAll, describe, expect, it } from 'vitest';

const sent = [];
let deliver;
let bridge;
let api;

beforeAll(async () => {
  globalThis.window = {
    __QUILLANE_IPC__: {
      post: (text) => sent.push(JSON.parse(text)),
      set onmessage(fn) {
        deliver = (message) => fn(JSON.stringify(message));
      },
    },
  };
  bridge = await import('../../src/bridge.js');
  ({ api } = await import('../../src/api.js'));
});

const last = () => sent[sent.length - 1];

describe('bridge', () => {
  it('invokes with a fresh id and named arguments; replies resolve or reject by id', async () => {
    const a = bridge.invoke('get_status');
    const b = api.pairDevice('  abc ', 'Linux PC');
    const [first, second] = sent.slice(-2);
    expect(first).toEqual({ t: 'invoke', id: first.id, cmd: 'get_status', args: {} });
    expect(second).toEqual({ t: 'invoke', id: second.id, cmd: 'pair_device', args: { code: '  abc ', deviceName: 'Linux PC' } });
    expect(second.id).not.toBe(first.id);
    deliver({ t: 'reply', id: second.id, ok: false, error: 'pairing failed (400): no' });
    deliver({ t: 'reply', id: first.id, ok: true, value: { paired: false } });
    await expect(a).resolves.toEqual({ paired: false });
    await expect(b).rejects.toBe('pairing failed (400): no');
  });

  it('passes options of ai_transform as given, null when none', () => {
    api.aiTransform('text_fix', 'hi');
    expect(last().args).toEqual({ action: 'text_fix', content: 'hi', options: null });
    api.aiTransform('text_rewrite', 'hi', { tone: ' polite ' });
    expect(last().args).toEqual({ action: 'text_rewrite', content: 'hi', options: { tone: ' polite ' } });
    api.setPassphrase('  secret  ');
    expect(last().args).toEqual({ passphrase: '  secret  ' });
  });

  it('listens through plugin:event, hands events to the handler, and unlistens once', async () => {
    const reasons = [];
    const pending = api.onAuthError((reason) => reasons.push(reason));
    const listen = last();
    expect(listen.cmd).toBe('plugin:event|listen');
    expect(listen.args).toEqual({ event: 'sync://auth-error', handler: listen.args.handler });
    deliver({ t: 'reply', id: listen.id, ok: true, value: listen.args.handler });
    const unlisten = await pending;
    deliver({ t: 'event', event: 'sync://auth-error', handler: listen.args.handler, payload: { reason: 'revoked' } });
    expect(reasons).toEqual(['revoked']);
    unlisten();
    unlisten();
    expect(sent.filter((m) => m.cmd === 'plugin:event|unlisten')).toEqual([
      { t: 'invoke', id: last().id, cmd: 'plugin:event|unlisten', args: { event: 'sync://auth-error', eventId: listen.args.handler } },
    ]);
    deliver({ t: 'event', event: 'sync://auth-error', handler: listen.args.handler, payload: { reason: 'late' } });
    expect(reasons).toEqual(['revoked']);
  });

  it('a refused listen rejects and keeps no handler', async () => {
    const pending = api.onPushed(() => {});
    deliver({ t: 'reply', id: last().id, ok: false, error: 'Command plugin:event|listen not allowed by ACL' });
    await expect(pending).rejects.toBe('Command plugin:event|listen not allowed by ACL');
  });

  it('sends a channel as {"__channel__": n} and delivers its messages', () => {
    const got = [];
    const channel = new bridge.Channel((m) => got.push(m));
    bridge.invoke('plugin:updater|download_and_install', { onEvent: channel });
    expect(last().args).toEqual({ onEvent: { __channel__: channel.id } });
    deliver({ t: 'channel', channel: channel.id, message: { event: 'Progress', data: { chunkLength: 4096 } } });
    channel.close();
    deliver({ t: 'channel', channel: channel.id, message: { event: 'Finished' } });
    expect(got).toEqual([{ event: 'Progress', data: { chunkLength: 4096 } }]);
  });

  it('ignores what is not a message of its own', () => {
    deliver({ t: 'reply', id: 999999, ok: true, value: 1 });
    deliver({ t: 'event', event: 'x', handler: 999999, payload: null });
    deliver({ t: 'bogus' });
  });
});
