#include "framework/qt/bridge_script.hpp"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace quillane::framework::qt {

namespace {

// The page posts JSON texts; native messages arrive on the bridge object's
// "message" signal. Both directions queue until the other end is ready: posts
// until the channel has connected, messages until the page sets onmessage.
// A document of another origin gets no bridge object: about:blank, which
// script can open in the main frame without a navigation request, inherits
// the origin of its opener but not its scheme and host, so those are what is
// compared.
constexpr const char* ipc_source = R"JS(
(function (origin) {
  'use strict';
  if (location.protocol + '//' + location.host !== origin) return;
  if (window.__QUILLANE_IPC__) return;
  var bridge = null, outbox = [], inbox = [], handler = null;
  function deliver(text) {
    if (handler) { try { handler(text); } catch (e) { console.error(e); } }
    else inbox.push(text);
  }
  var ipc = {
    post: function (text) {
      text = String(text);
      if (bridge) bridge.post(text); else outbox.push(text);
    }
  };
  Object.defineProperty(ipc, 'onmessage', {
    get: function () { return handler; },
    set: function (f) {
      handler = typeof f === 'function' ? f : null;
      while (handler && inbox.length) deliver(inbox.shift());
    }
  });
  Object.defineProperty(window, '__QUILLANE_IPC__', { value: Object.freeze(ipc), writable: false, configurable: false });
  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.message.connect(deliver);
    while (outbox.length) bridge.post(outbox.shift());
  });
})(%1);
)JS";

}  // namespace

QString bridge_script_source(const QUrl& page_origin) {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // As location gives it: scheme, host, and a port only when there is one.
    QString origin = page_origin.scheme() + QStringLiteral("://") + page_origin.host();
    if (page_origin.port() >= 0) origin += QLatin1Char(':') + QString::number(page_origin.port());
    const QString quoted = QString::fromUtf8(QJsonDocument(QJsonArray{origin}).toJson(QJsonDocument::Compact));
    return QString::fromUtf8(file.readAll()) + QString::fromUtf8(ipc_source).arg(quoted.mid(1, quoted.size() - 2));
}

}  // namespace quillane::framework::qt
