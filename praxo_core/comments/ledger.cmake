# The one door of a pull-request job to the checkout's `.praxo/` stores: written, never read.
praxo_module(ledger FOLDER comments LOADS archive cellar shelf models switchboard)
