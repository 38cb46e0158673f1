"""The agent's office worker: creates or reads one document inside a job stage.

Run as: python3 -I office_worker.py request.json, with the stage as working folder.
Request: {"method": "create" | "read", "output" | "source": "document.<format>", "format", "title",
          "content", "rows"}
Answer on standard output: {"ok": true, "result": {...}} or {"ok": false, "code"}.
Formats: txt, md, csv, docx, xlsx, pdf; only the standard library is used.
"""

import csv
import io
import json
import os
import re
import sys
import zipfile
import zlib
from xml.etree import ElementTree
from xml.sax.saxutils import escape

FORMATS = ("txt", "md", "csv", "docx", "xlsx", "pdf")
SOURCE_LIMIT = 20 * 1024 * 1024
UNPACKED_LIMIT = 64 * 1024 * 1024
TEXT_LIMIT = 200000
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
S = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"


class Failure(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def safe_name(name):
    if not isinstance(name, str) or not re.fullmatch(r"document\.[a-z]{2,4}", name):
        raise Failure("invalid_request")
    return name


def rows_of(request):
    rows = request.get("rows") or []
    if not isinstance(rows, list):
        raise Failure("invalid_rows")
    out = []
    for row in rows:
        if not isinstance(row, list):
            raise Failure("invalid_rows")
        out.append(["" if cell is None else cell for cell in row])
    return out


def text_lines(request):
    title = str(request.get("title") or "")
    content = str(request.get("content") or "")
    return title, content


# ---- create ----

def create_docx(title, content):
    paragraphs = ([title] if title else []) + content.split("\n")
    body = "".join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % escape(p) for p in paragraphs)
    document = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>%s</w:body></w:document>' % body)
    files = {
        "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>',
        "_rels/.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>',
        "word/document.xml": document,
    }
    return zipped(files)


def cell_xml(reference, value):
    if isinstance(value, bool):
        return '<c r="%s" t="b"><v>%d</v></c>' % (reference, int(value))
    if isinstance(value, (int, float)):
        return '<c r="%s"><v>%s</v></c>' % (reference, repr(value))
    return '<c r="%s" t="inlineStr"><is><t xml:space="preserve">%s</t></is></c>' % (reference, escape(str(value)))


def column(index):
    name = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(65 + rest) + name
    return name


def create_xlsx(rows):
    sheet_rows = "".join('<row r="%d">%s</row>' % (r + 1, "".join(cell_xml(column(c) + str(r + 1), v) for c, v in enumerate(row)))
                         for r, row in enumerate(rows))
    files = {
        "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>',
        "_rels/.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<sheetData>%s</sheetData></worksheet>' % sheet_rows,
    }
    return zipped(files)


def zipped(files):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, text in files.items():
            archive.writestr(name, text.encode("utf-8"))
    return buffer.getvalue()


def pdf_string(text):
    # The standard fonts cover Latin-1 only; other characters become "?".
    raw = text.encode("latin-1", errors="replace")
    return b"(" + raw.replace(b"\\", b"\\\\").replace(b"(", b"\\(").replace(b")", b"\\)") + b")"


def create_pdf(title, content):
    lines = ([title, ""] if title else []) + content.split("\n")
    pages = [lines[i:i + 50] for i in range(0, max(len(lines), 1), 50)] or [[]]
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for page in pages:
        stream = b"BT /F1 11 Tf 50 800 Td 14 TL " + b" ".join(pdf_string(line) + b" Tj T*" for line in page) + b" ET"
        packed = zlib.compress(stream)
        objects.append(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(packed) + packed + b"\nendstream")
        content_id = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % content_id)
        kids.append(len(objects))
    objects[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % len(kids)
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def create(request):
    fmt = request.get("format")
    name = safe_name(request.get("output"))
    title, content = text_lines(request)
    if fmt == "txt":
        data = ((title + "\n\n") if title else "") + content
        data = data.encode("utf-8")
    elif fmt == "md":
        data = ((("# " + title + "\n\n") if title else "") + content).encode("utf-8")
    elif fmt == "csv":
        rows = rows_of(request)
        buffer = io.StringIO()
        writer = csv.writer(buffer, lineterminator="\n")
        for row in rows:
            writer.writerow(row)
        data = (buffer.getvalue() if rows else content).encode("utf-8")
    elif fmt == "docx":
        data = create_docx(title, content)
    elif fmt == "xlsx":
        rows = rows_of(request)
        data = create_xlsx(rows if rows else [[line] for line in content.split("\n") if line])
    elif fmt == "pdf":
        data = create_pdf(title, content)
    else:
        raise Failure("format_not_supported")
    with open(name, "xb") as out:
        out.write(data)
    return {"output": name, "format": fmt, "size": len(data)}


# ---- read ----

def open_zip(data):
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile:
        raise Failure("document_invalid")
    if sum(info.file_size for info in archive.infolist()) > UNPACKED_LIMIT:
        raise Failure("document_too_large")
    return archive


def xml_of(archive, name):
    try:
        return ElementTree.fromstring(archive.read(name))
    except (KeyError, ElementTree.ParseError):
        raise Failure("document_invalid")


def read_docx(data):
    root = xml_of(open_zip(data), "word/document.xml")
    paragraphs = ["".join(t.text or "" for t in p.iter(W + "t")) for p in root.iter(W + "p")]
    return {"text": "\n".join(paragraphs)}


def read_xlsx(data):
    archive = open_zip(data)
    shared = []
    if "xl/sharedStrings.xml" in archive.namelist():
        shared = ["".join(t.text or "" for t in item.iter(S + "t")) for item in xml_of(archive, "xl/sharedStrings.xml").iter(S + "si")]
    sheet = xml_of(archive, "xl/worksheets/sheet1.xml")
    rows = []
    for row in sheet.iter(S + "row"):
        values = []
        for cell in row.iter(S + "c"):
            kind = cell.get("t")
            value = cell.find(S + "v")
            if kind == "inlineStr":
                values.append("".join(t.text or "" for t in cell.iter(S + "t")))
            elif kind == "s" and value is not None:
                index = int(value.text)
                values.append(shared[index] if 0 <= index < len(shared) else "")
            elif kind == "b" and value is not None:
                values.append(value.text == "1")
            elif value is not None and value.text is not None:
                number = float(value.text)
                values.append(int(number) if number.is_integer() else number)
            else:
                values.append("")
        rows.append(values)
    return {"rows": rows, "text": "\n".join("\t".join(str(v) for v in row) for row in rows)}


def pdf_unescape(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        byte = raw[i]
        if byte == 0x5C and i + 1 < len(raw):
            nxt = raw[i + 1]
            mapping = {ord("n"): 10, ord("r"): 13, ord("t"): 9, ord("b"): 8, ord("f"): 12}
            if nxt in mapping:
                out.append(mapping[nxt])
                i += 2
            elif 0x30 <= nxt <= 0x37:
                digits = re.match(rb"[0-7]{1,3}", raw[i + 1:i + 4]).group(0)
                out.append(int(digits, 8) & 0xFF)
                i += 1 + len(digits)
            else:
                out.append(nxt)
                i += 2
        else:
            out.append(byte)
            i += 1
    return out.decode("latin-1")


def read_pdf(data):
    if not data.startswith(b"%PDF-"):
        raise Failure("document_invalid")
    lines = []
    for match in re.finditer(rb"<<(.*?)>>\s*stream\r?\n(.*?)\r?\nendstream", data, re.S):
        stream = match.group(2)
        if b"/FlateDecode" in match.group(1):
            try:
                stream = zlib.decompressobj().decompress(stream, UNPACKED_LIMIT)
            except zlib.error:
                continue
        for text in re.finditer(rb"\(((?:\\.|[^\\)])*)\)\s*Tj", stream, re.S):
            lines.append(pdf_unescape(text.group(1)))
    return {"text": "\n".join(lines)}


def read(request):
    fmt = request.get("format")
    name = safe_name(request.get("source"))
    if os.path.islink(name) or not os.path.isfile(name):
        raise Failure("file_unavailable")
    if os.path.getsize(name) > SOURCE_LIMIT:
        raise Failure("file_too_large")
    with open(name, "rb") as source:
        data = source.read()
    if fmt in ("txt", "md"):
        result = {"text": data.decode("utf-8", errors="replace")}
    elif fmt == "csv":
        text = data.decode("utf-8", errors="replace")
        result = {"rows": list(csv.reader(io.StringIO(text))), "text": text}
    elif fmt == "docx":
        result = read_docx(data)
    elif fmt == "xlsx":
        result = read_xlsx(data)
    elif fmt == "pdf":
        result = read_pdf(data)
    else:
        raise Failure("format_not_supported")
    result["format"] = fmt
    if len(result["text"]) > TEXT_LIMIT:
        result["text"] = result["text"][:TEXT_LIMIT]
        result["truncated"] = True
    return result


def main():
    try:
        if len(sys.argv) != 2 or sys.argv[1] != "request.json":
            raise Failure("invalid_request")
        with open("request.json", "r", encoding="utf-8") as handle:
            request = json.load(handle)
        if not isinstance(request, dict) or request.get("format") not in FORMATS:
            raise Failure("format_not_supported")
        method = request.get("method")
        if method == "create":
            result = create(request)
        elif method == "read":
            result = read(request)
        else:
            raise Failure("method_not_found")
        print(json.dumps({"ok": True, "result": result}))
    except Failure as failure:
        print(json.dumps({"ok": False, "code": failure.code}))
    except (OSError, ValueError):
        print(json.dumps({"ok": False, "code": "document_failed"}))


if __name__ == "__main__":
    main()
