"""Starts Debian's chromium headless under its chromedriver, for the pages'
browser tests. R582_CHROMIUM and R582_CHROMEDRIVER override the paths."""
import os

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def launch(width=1400, height=1000):
    opts = webdriver.ChromeOptions()
    opts.binary_location = os.environ.get('R582_CHROMIUM', '/usr/bin/chromium')
    for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
              f'--window-size={width},{height}'):
        opts.add_argument(a)
    # Script errors are read back from the browser log; a dialog is
    # dismissed and reported to the next command.
    opts.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    opts.set_capability('unhandledPromptBehavior', 'dismiss and notify')
    service = Service(os.environ.get('R582_CHROMEDRIVER', '/usr/bin/chromedriver'))
    return webdriver.Chrome(service=service, options=opts)
