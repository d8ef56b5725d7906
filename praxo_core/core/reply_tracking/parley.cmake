# The won't-fix reply service the strategies build. Not in the layout's list of deliverables: the
# service is a module of the package that reply tracking calls but does not contain. The
# strategies load it at call time (dlopen), never by link.
praxo_module(parley FOLDER core/reply_tracking
  LOADS strategies winnow wharf ledger hostlink trawl models switchboard setfile)
