#!/usr/bin/env python3
"""Writes the mail of the fidelity check: .eml files made with Python's email
package in the shapes mail clients send (plain, HTML only, alternative,
a mailing-list footer as a second inline part, legacy charsets, encoded
subjects, quoted-printable and base64 bodies, an attachment).

Usage: python3 bench/make_mail_fidelity.py <folder>
"""
import os
import sys
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

PROSE = ("The quarterly report is attached. Revenue grew in every region, "
         "the warehouse in Lyon closes on Friday, and the budget meeting "
         "moves to Tuesday at ten. Please send your comments by Thursday.")


def write(folder, name, message):
    with open(os.path.join(folder, name), "wb") as fh:
        fh.write(bytes(message))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    m = EmailMessage()
    m["Subject"], m["From"] = "Plain", "a@example.com"
    m.set_content(PROSE * 3)
    write(folder, "plain.eml", m)

    m = EmailMessage()
    m["Subject"], m["From"] = "Grüße aus München – März", "Jörg <j@example.com>"
    m.set_content("Schöne Grüße, der Bericht für März hängt an. " * 5, charset="iso-8859-1")
    write(folder, "latin1.eml", m)

    m = EmailMessage()
    m["Subject"], m["From"] = "HTML only", "a@example.com"
    m.set_content("<html><head><style>p{color:red}</style></head><body><h1>Spring newsletter</h1>"
                  "<p>" + PROSE + "</p><table><tr><td>Item</td><td>Qty</td></tr><tr><td>Crates"
                  "</td><td>42</td></tr></table><p>Caf&eacute; &euro; 5</p></body></html>",
                  subtype="html")
    write(folder, "html.eml", m)

    m = EmailMessage()
    m["Subject"], m["From"] = "Alternative", "a@example.com"
    m.set_content(PROSE)
    m.add_alternative("<p>" + PROSE + "</p>", subtype="html")
    write(folder, "alternative.eml", m)

    m = MIMEMultipart("mixed")
    m["Subject"], m["From"] = "List message", "list@example.com"
    m.attach(MIMEText(PROSE, "plain", "utf-8"))
    m.attach(MIMEText("To unsubscribe, write to list-leave@example.com. Archives online.",
                      "plain", "us-ascii"))
    write(folder, "footer.eml", m)

    m = EmailMessage()
    m["Subject"], m["From"] = "Склад в Москве", "a@example.com"
    m.set_content("Склад в Москве закрыт до понедельника. Отчёт готов. " * 4, charset="windows-1251",
                  cte="base64")
    write(folder, "cp1251.eml", m)

    m = EmailMessage()
    m["Subject"], m["From"] = "会議のお知らせ", "a@example.com"
    m.set_content("会議は木曜日に行います。資料を確認してください。" * 3, charset="iso-2022-jp")
    write(folder, "jis.eml", m)

    m = EmailMessage()
    m["Subject"], m["From"] = "With attachment", "a@example.com"
    m.set_content(PROSE + "\n=== quoted-printable: naïve café ===\n", cte="quoted-printable")
    m.add_attachment(b"attachment words stay out of the body", maintype="text", subtype="plain",
                     filename="notes.txt")
    write(folder, "attached.eml", m)


if __name__ == "__main__":
    main()
