#include "app/core/ai/ai_voice.h"

#include "app/core/ai/ai_ordered_json.h"
#include "app/core/backend/api.h"
#include "app/core/base/reply_done.h"
#include "app/platform/clock.h"

#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

namespace veko {

namespace {

const char* const kClosedText = "voice answer request closed";
const char* const kTimedOutText = "voice answer request timed out";
const char* const kNoReplyText = "voice answer request got no reply";

// The text of a body by the charset its Content-Type names; UTF-8 when it names none or one unknown.
QString decodeBody(const QByteArray& body, const QByteArray& contentType) {
  static const QRegularExpression charset(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"),
                                          QRegularExpression::CaseInsensitiveOption);
  const auto match = charset.match(QString::fromLatin1(contentType));
  if (match.hasMatch()) {
    QStringDecoder decoder(match.captured(1).toLatin1().constData());
    if (decoder.isValid()) return decoder.decode(body);
  }
  return QString::fromUtf8(body);
}

QHttpPart formField(const QByteArray& name, const QByteArray& value) {
  QHttpPart part;
  part.setHeader(QNetworkRequest::ContentDispositionHeader, QByteArray("form-data; name=\"" + name + "\""));
  part.setBody(value);
  return part;
}

}  // namespace

AiVoiceClient::AiVoiceClient(Clock* clock) : _clock(clock ? clock : &Clock::system()) {}

AiVoiceClient::~AiVoiceClient() { close(); }

void AiVoiceClient::close() {
  _closed = true;
  if (!_manager) return;
  QNetworkAccessManager* old = std::exchange(_manager, nullptr);
  for (QNetworkReply* reply : old->findChildren<QNetworkReply*>()) {
    if (!reply->isFinished()) reply->abort();
  }
  old->deleteLater();
}

QCoro::Task<AiVoiceClient::Reply> AiVoiceClient::post(QNetworkRequest request, QByteArray body,
                                                      QHttpMultiPart* multipart) {
  if (_closed) {
    delete multipart;
    throw AiVoiceTransportError(kClosedText);
  }
  if (!_manager) _manager = new QNetworkAccessManager;
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  QPointer<QNetworkReply> reply(multipart ? _manager->post(request, multipart) : _manager->post(request, body));
  if (multipart) multipart->setParent(reply.data());
  // Nothing below touches the client after the wait: the page may close and drop it meanwhile.
  auto buffer = std::make_shared<QByteArray>();
  auto tooLarge = std::make_shared<bool>(false);
  auto timedOut = std::make_shared<bool>(false);
  QObject::connect(reply.data(), &QIODevice::readyRead, reply.data(), [reply, buffer, tooLarge] {
    if (!reply || *tooLarge) return;
    buffer->append(reply->readAll());
    if (buffer->size() > kMaxReplyBytes) {
      *tooLarge = true;
      buffer->clear();
      reply->abort();
    }
  });
  auto timer = _clock->singleShot(std::chrono::milliseconds(kTimeoutMs), [reply, timedOut] {
    *timedOut = true;
    if (reply && !reply->isFinished()) reply->abort();
  });
  ReplyDone done{reply};
  co_await done;
  timer.reset();
  if (!reply) throw AiVoiceTransportError(kClosedText);
  reply->deleteLater();
  if (*timedOut) throw AiVoiceTransportError(kTimedOutText);
  Reply out;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!*tooLarge) {
    buffer->append(reply->readAll());
    *tooLarge = buffer->size() > kMaxReplyBytes;
  }
  if (*tooLarge) {
    out.status = status.toInt();
    out.tooLarge = true;
    co_return out;
  }
  if (!status.isValid()) throw AiVoiceTransportError(kNoReplyText);
  out.status = status.toInt();
  out.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
  if (out.contentType.isEmpty()) out.contentType = reply->rawHeader("Content-Type");
  out.body = *buffer;
  co_return out;
}

bool AiVoice::supported(const QString& model) {
  // Anchored at both ends by Qt itself: "$" would also match before a final line feed.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(
          QStringLiteral("(?:gpt-(?:realtime|live)(?:[-.].*)?|gpt-4o(?:-mini)?-realtime(?:-.*)?)")),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
  return pattern.match(model).hasMatch();
}

bool AiVoice::liveForm(const QString& model) { return model.toLower().startsWith(QLatin1String("gpt-live")); }

std::optional<QUrl> AiVoice::requestUrl(const QString& baseUrl, const QString& model) {
  QUrl url(baseUrl, QUrl::StrictMode);
  // A bare "?" or "#" leaves an empty query or fragment, which still counts.
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || !url.userInfo().isEmpty() ||
      url.hasQuery() || url.hasFragment())
    return std::nullopt;
  QString path = url.path(QUrl::FullyEncoded);
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  if (path.isEmpty()) path = QStringLiteral("/v1");
  path += liveForm(model) ? QStringLiteral("/live/sessions") : QStringLiteral("/realtime/calls");
  url.setPath(path, QUrl::TolerantMode);
  return url;
}

QCoro::Task<QString> AiVoice::answer(AiProvider provider, QString offer, AiVoiceClient* client) {
  if (!provider.realtimeWebRtc && !supported(provider.model)) throw ApiException(kUnsupportedText, 0);
  const std::optional<QUrl> url = requestUrl(provider.baseUrl, provider.model);
  if (!url) throw ApiException(kHttpsText, 0);
  const bool live = liveForm(provider.model);

  QNetworkRequest request(*url);
  request.setRawHeader("Authorization", "Bearer " + provider.apiKey.toUtf8());
  QByteArray body;
  QHttpMultiPart* form = nullptr;
  if (live) {
    // The provider reads the members in this order; QJsonObject would sort them.
    OrderedJson session;
    session.add(QStringLiteral("model"), provider.model);
    OrderedJson transport;
    transport.add(QStringLiteral("type"), QStringLiteral("webrtc")).add(QStringLiteral("sdp"), offer);
    OrderedJson whole;
    whole.addRaw(QStringLiteral("session"), session.text()).addRaw(QStringLiteral("transport"), transport.text());
    body = whole.text();
    request.setRawHeader("Content-Type", "application/json");
  } else {
    OrderedJson session;
    session.add(QStringLiteral("type"), QStringLiteral("realtime")).add(QStringLiteral("model"), provider.model);
    form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    form->append(formField("sdp", offer.toUtf8()));
    form->append(formField("session", session.text()));
  }

  auto posting = client->post(request, body, form);
  const AiVoiceClient::Reply reply = co_await posting;
  if (reply.tooLarge) throw ApiException(kInvalidText, 0);
  if (reply.status == 401 || reply.status == 403) throw ApiException(kKeyText, 0);
  if (reply.status == 400 || reply.status == 404 || reply.status == 405 || reply.status == 422)
    throw ApiException(kRefusedText, 0);
  if (reply.status < 200 || reply.status > 299) throw ApiException(kUnavailableText, 0);

  const QString text = decodeBody(reply.body, reply.contentType);
  QString sdp;
  if (live) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError) throw std::runtime_error(error.errorString().toStdString());
    if (document.isObject()) {
      const QJsonValue transport = document.object().value(QLatin1String("transport"));
      if (transport.isObject()) sdp = transport.toObject().value(QLatin1String("sdp")).toString();
    }
  } else {
    sdp = text;
  }
  if (!sdp.startsWith(QLatin1String("v=0")) || !sdp.contains(QLatin1String("m=audio")))
    throw ApiException(kInvalidText, 0);
  co_return sdp;
}

}  // namespace veko
