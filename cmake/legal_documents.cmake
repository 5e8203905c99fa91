# The legal documents the program carries, in the order start-up verifies them. A body's
# text lives in resources/legal/<file>; its digest is computed when the program is built.
# Fields: id|file|version|title|language|required|order|requires_reaccept_above_version
set(TAVVEL_LEGAL_DOCUMENTS
  "tos|terms-of-service.md|2.9.3|Terms of Service|en|true|1|0.0.0"
  "privacy|privacy-policy.md|2.9.0|Privacy Policy|en|true|2|0.0.0"
  "subprocessors|sub-processors.md|1.4.0|Subprocessors|en|false|3|0.0.0")
