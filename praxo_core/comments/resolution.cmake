# The comment-resolution service the `resolve` command drives. Not in the layout's list of
# deliverables: the command loads it as "the comment-resolution service".
praxo_module(resolution FOLDER comments
  LOADS fingerprint hostlink ledger models switchboard trawl waymark wharf)
