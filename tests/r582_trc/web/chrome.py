"""Starts Debian's chromium headless under its chromedriver, for the pages'
browser tests. R582_CHROMIUM and R582_CHROMEDRIVER override the paths.
Every launch has a profile folder of its own, removed when the driver
quits; the sandbox is left on unless the tests run as root, where
chromium refuses to start with it."""
import atexit
import os
import shutil
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def launch(width=1400, height=1000):
    profile = tempfile.mkdtemp(prefix='r582-chromium-')
    atexit.register(shutil.rmtree, profile, True)
    opts = webdriver.ChromeOptions()
    opts.binary_location = os.environ.get('R582_CHROMIUM', '/usr/bin/chromium')
    args = ['--headless=new', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--disable-dev-shm-usage', f'--user-data-dir={profile}', f'--window-size={width},{height}']
    if os.geteuid() == 0:
        args.append('--no-sandbox')
    for a in args:
        opts.add_argument(a)
    # Script errors are read back from the browser log; a dialog is
    # dismissed and reported to the next command.
    opts.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    opts.set_capability('unhandledPromptBehavior', 'dismiss and notify')
    service = Service(os.environ.get('R582_CHROMEDRIVER', '/usr/bin/chromedriver'))
    return webdriver.Chrome(service=service, options=opts)
