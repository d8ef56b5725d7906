# The comment-resolution service the `resolve` command drives: it closes the threads of the
# system's earlier findings that a new review no longer reports.
praxo_module(resolution FOLDER comments
  LOADS fingerprint hostlink ledger models switchboard trawl waymark wharf)
