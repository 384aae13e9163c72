# Draws one statistics plot (being written).
quit(status = 1)
