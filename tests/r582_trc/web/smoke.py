"""Launch smoke test: Debian's chromium starts headless under its driver,
renders a page and ends."""
import sys

from chrome import launch

driver = launch()
try:
    driver.get('data:text/html,<p id="p">ok</p>')
    text = driver.find_element('css selector', '#p').text
    version = driver.capabilities.get('browserVersion', '?')
finally:
    driver.quit()
if text != 'ok':
    print('smoke: page said', repr(text), file=sys.stderr)
    sys.exit(1)
print('smoke: chromium', version, 'ran')
