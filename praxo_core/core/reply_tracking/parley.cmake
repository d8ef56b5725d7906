# The won't-fix reply service the strategies build. The strategies load it at call time
# (dlopen), never by link: it loads them in turn, and a link both ways would be a cycle.
praxo_module(parley FOLDER core/reply_tracking
  LOADS strategies winnow wharf ledger hostlink trawl models switchboard setfile)
