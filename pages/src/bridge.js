// The page side of the command bridge. The program puts one object,
// window.__QUILLANE_IPC__ = { post(text), onmessage }, into every page before
// the page's scripts run; everything here is JSON messages over it:
//   page → program  {"t":"invoke","id":7,"cmd":"get_status","args":{}}
//   program → page  {"t":"reply","id":7,"ok":true,"value":…} / {"ok":false,"error":…}
//                   {"t":"event","event":"sync://item","handler":3,"payload":…}
//                   {"t":"channel","channel":5,"message":…}
// Ids, handler and channel numbers are ours, unique for this page load.

let nextNumber = 1;
const pendingReplies = new Map();
const eventHandlers = new Map();
const channelHandlers = new Map();
let transport = null;

function receive(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    console.warn('bridge: message is not JSON', text);
    return;
  }
  if (message === null || typeof message !== 'object') return;
  switch (message.t) {
    case 'reply': {
      const waiter = pendingReplies.get(message.id);
      if (!waiter) return;
      pendingReplies.delete(message.id);
      if (message.ok) waiter.resolve(message.value === undefined ? null : message.value);
      else waiter.reject(message.error);
      return;
    }
    case 'event': {
      const handler = eventHandlers.get(message.handler);
      if (handler) {
        handler({
          event: message.event,
          id: message.handler,
          payload: message.payload === undefined ? null : message.payload,
        });
      }
      return;
    }
    case 'channel': {
      const handler = channelHandlers.get(message.channel);
      if (handler) handler(message.message === undefined ? null : message.message);
      return;
    }
    default:
  }
}

function connect() {
  if (transport) return transport;
  const ipc = window.__QUILLANE_IPC__;
  if (!ipc || typeof ipc.post !== 'function') return null;
  ipc.onmessage = receive;
  transport = ipc;
  return transport;
}

// Calls a command with named arguments; resolves with its JSON reply (null for
// none) and rejects with its error (a string for every command of ours).
export function invoke(cmd, args = {}) {
  const ipc = connect();
  if (!ipc) return Promise.reject('bridge unavailable');
  const id = nextNumber++;
  return new Promise((resolve, reject) => {
    pendingReplies.set(id, { resolve, reject });
    try {
      ipc.post(JSON.stringify({ t: 'invoke', id, cmd, args }));
    } catch (error) {
      pendingReplies.delete(id);
      reject(String(error));
    }
  });
}

// Registers `handler` for the named event; resolves with the function that
// removes it again, in the page at once and in the program by "unlisten".
export async function listen(event, handler) {
  const number = nextNumber++;
  eventHandlers.set(number, handler);
  try {
    await invoke('plugin:event|listen', { event, handler: number });
  } catch (error) {
    eventHandlers.delete(number);
    throw error;
  }
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    eventHandlers.delete(number);
    invoke('plugin:event|unlisten', { event, eventId: number }).catch(() => {});
  };
}

// A stream of messages from the program for one call; passed as an argument
// value it is sent as {"__channel__": n}.
export class Channel {
  constructor(onmessage = () => {}) {
    this.id = nextNumber++;
    this.onmessage = onmessage;
    channelHandlers.set(this.id, (message) => this.onmessage(message));
  }

  close() {
    channelHandlers.delete(this.id);
  }

  toJSON() {
    return { __channel__: this.id };
  }
}

// An element with data-drag-region moves its window while the primary button
// is held, unless the press lands on a control inside it.
const DRAG_EXEMPT = 'button, a, input, textarea, select, [contenteditable]';

function startDragOnPress(event) {
  if (event.button !== 0 || !(event.target instanceof Element)) return;
  const region = event.target.closest('[data-drag-region]');
  if (!region) return;
  const control = event.target.closest(DRAG_EXEMPT);
  if (control && region.contains(control)) return;
  event.preventDefault();
  invoke('plugin:window|start_dragging').catch(() => {});
}

if (typeof document !== 'undefined') {
  document.addEventListener('mousedown', startDragOnPress);
}
