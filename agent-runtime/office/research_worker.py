"""The agent's research worker: fetches one web page, or asks the configured search endpoint.

One JSON request on standard input:
  {"method": "fetch", "url"} or {"method": "search", "query", "endpoint"}
One JSON object on standard output: {"ok": true, "result": {...}} or {"ok": false, "code"}.

Every host name is resolved here and every address it resolves to must be public before anything
connects; the connection goes to that checked address (so a second lookup cannot point elsewhere),
and every redirect is checked the same way: https on port 443, no user information, public addresses.
"""

import html
import http.client
import ipaddress
import json
import re
import socket
import ssl
import sys
import urllib.parse

BODY_LIMIT = 2 * 1024 * 1024
TEXT_LIMIT = 200000
REDIRECT_LIMIT = 5
TIMEOUT = 20


class Refused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def public(address):
    """The same table as the application's check of IP literals."""
    ip = ipaddress.ip_address(address)
    if ip.version == 4:
        a, b = ip.packed[0], ip.packed[1]
        if a in (0, 10, 127) or a >= 224:
            return False
        if a == 169 and b == 254:
            return False
        if a == 172 and 16 <= b <= 31:
            return False
        if a == 192 and b in (168, 0, 2):
            return False
        if a == 100 and 64 <= b <= 127:
            return False
        if a == 198 and b in (18, 19, 51):
            return False
        if a == 203 and b == 0:
            return False
        return True
    packed = ip.packed
    if packed[0] & 0xE0 != 0x20:
        return False
    if packed[:4] == bytes.fromhex("20010db8") or packed[:2] == bytes.fromhex("2002") or packed[:4] == bytes.fromhex("20010000"):
        return False
    return True


def checked(url):
    parts = urllib.parse.urlsplit(url)
    try:
        port = parts.port
    except ValueError:
        raise Refused("url_denied")
    if parts.scheme != "https" or parts.username is not None or parts.password is not None or not parts.hostname:
        raise Refused("url_denied")
    if port not in (None, 443):
        raise Refused("url_denied")
    return parts


def addresses(host, override):
    # Only the tests set an override: one name answered by one loopback address and port.
    if override and host == override.get("host"):
        return [(override["address"], int(override["port"]))]
    try:
        literal = ipaddress.ip_address(host)
    except ValueError:
        literal = None
    if literal is not None:
        if not public(str(literal)):
            raise Refused("url_denied")
        return [(str(literal), 443)]
    try:
        infos = socket.getaddrinfo(host, 443, type=socket.SOCK_STREAM)
    except OSError:
        raise Refused("host_unresolved")
    found = []
    for info in infos:
        address = info[4][0]
        if not public(address):
            raise Refused("url_denied")
        if (address, 443) not in found:
            found.append((address, 443))
    if not found:
        raise Refused("host_unresolved")
    return found


def get(url, context, override):
    for _ in range(REDIRECT_LIMIT + 1):
        parts = checked(url)
        sock = None
        for address, port in addresses(parts.hostname, override):
            try:
                sock = socket.create_connection((address, port), timeout=TIMEOUT)
                break
            except OSError:
                continue
        if sock is None:
            raise Refused("fetch_failed")
        try:
            tls = context.wrap_socket(sock, server_hostname=parts.hostname)
        except (ssl.SSLError, OSError):
            sock.close()
            raise Refused("tls_failed")
        connection = http.client.HTTPSConnection(parts.hostname, 443, timeout=TIMEOUT, context=context)
        connection.sock = tls
        target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        try:
            connection.request("GET", target, headers={"User-Agent": "VekoAgent/1", "Accept": "text/html, text/plain, application/json;q=0.9, */*;q=0.5"})
            response = connection.getresponse()
            if response.status in (301, 302, 303, 307, 308) and response.getheader("Location"):
                url = urllib.parse.urljoin(url, response.getheader("Location"))
                connection.close()
                continue
            body = response.read(BODY_LIMIT + 1)
        except (OSError, http.client.HTTPException):
            raise Refused("fetch_failed")
        finally:
            connection.close()
        return url, response, body
    raise Refused("too_many_redirects")


def text_of(content_type, body):
    charset = "utf-8"
    match = re.search(r"charset=([A-Za-z0-9_.:-]+)", content_type or "")
    if match:
        charset = match.group(1)
    try:
        text = body.decode(charset, errors="replace")
    except LookupError:
        text = body.decode("utf-8", errors="replace")
    title = ""
    if "html" in (content_type or "").lower() or text.lstrip().lower().startswith("<!doctype html") or "<html" in text[:1000].lower():
        found = re.search(r"<title[^>]*>(.*?)</title>", text, re.S | re.I)
        if found:
            title = html.unescape(found.group(1)).strip()
        text = re.sub(r"<(script|style|noscript)[^>]*>.*?</\1>", " ", text, flags=re.S | re.I)
        text = re.sub(r"<br\s*/?>|</p>|</div>|</h[1-6]>|</li>", "\n", text, flags=re.I)
        text = html.unescape(re.sub(r"<[^>]+>", " ", text))
        text = re.sub(r"[ \t\r\f\v]+", " ", text)
        text = re.sub(r"\n\s*\n+", "\n\n", text).strip()
    return title, text


def context_for(request):
    context = ssl.create_default_context(cafile=request.get("_testCaFile") or None)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


def fetch(request):
    context = context_for(request)
    final, response, body = get(str(request.get("url", "")), context, request.get("_testResolve"))
    truncated = len(body) > BODY_LIMIT
    content_type = response.getheader("Content-Type") or ""
    title, text = text_of(content_type, body[:BODY_LIMIT])
    if len(text) > TEXT_LIMIT:
        text, truncated = text[:TEXT_LIMIT], True
    return {"url": final, "status": response.status, "contentType": content_type, "title": title, "text": text,
            "truncated": truncated}


def search(request):
    endpoint = request.get("endpoint")
    if not isinstance(endpoint, str) or not endpoint:
        raise Refused("search_unavailable")
    query = str(request.get("query", ""))
    separator = "&" if urllib.parse.urlsplit(endpoint).query else "?"
    page = fetch({**request, "url": endpoint + separator + urllib.parse.urlencode({"q": query})})
    result = {"query": query, "source": page["url"], "status": page["status"]}
    try:
        data = json.loads(page["text"])
    except ValueError:
        data = None
    if isinstance(data, dict) and isinstance(data.get("results"), list):
        result["results"] = [
            {"title": str(item.get("title", "")), "url": str(item.get("url", "")), "snippet": str(item.get("snippet", ""))}
            for item in data["results"][:20] if isinstance(item, dict)]
    else:
        result["text"] = page["text"][:20000]
    return result


def main():
    try:
        request = json.loads(sys.stdin.readline())
        if not isinstance(request, dict):
            raise ValueError
    except ValueError:
        print(json.dumps({"ok": False, "code": "invalid_json"}))
        return
    try:
        method = request.get("method")
        if method == "fetch":
            result = fetch(request)
        elif method == "search":
            result = search(request)
        else:
            raise Refused("method_not_found")
        print(json.dumps({"ok": True, "result": result}))
    except Refused as refused:
        print(json.dumps({"ok": False, "code": refused.code}))


if __name__ == "__main__":
    main()
