#include "app/core/ai/ai_voice.h"

#include "app/core/ai/ai_ordered_json.h"
#include "app/core/backend/api.h"

#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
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

AiVoiceClient::AiVoiceClient(Clock* clock) : _http(clock, kTimeoutMs, kMaxReplyBytes) {}

QCoro::Task<AiVoiceClient::Reply> AiVoiceClient::post(QNetworkRequest request, QByteArray body,
                                                      QHttpMultiPart* multipart) {
  auto posting = _http.post(std::move(request), std::move(body), multipart);
  const AiHttpClient::Exchange reply = co_await posting;
  if (!reply.answered) throw AiVoiceTransportError(kClosedText);
  if (reply.timedOut) throw AiVoiceTransportError(kTimedOutText);
  Reply out;
  if (reply.tooLarge) {
    out.status = reply.status.toInt();
    out.tooLarge = true;
    co_return out;
  }
  if (!reply.status.isValid()) throw AiVoiceTransportError(kNoReplyText);
  out.status = reply.status.toInt();
  out.contentType = reply.contentType;
  out.body = reply.body;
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
